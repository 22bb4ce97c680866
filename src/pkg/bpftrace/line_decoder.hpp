// The one-pass decoding of a "map" or "hist" line of bpftrace's output: the line is read once,
// in place, and only the variables the caller asks for are decoded; keys stay views into the
// line wherever they need no unescaping.
//
//   LineDecoder decoder;
//   DecodedLine line;
//   auto select = [&](std::string_view member, const void*& tag) {
//     tag = ...;                          // handed back in DecodedVar::tag
//     return VarShape::kNumberMap;        // or kSkip for a variable nobody asked for
//   };
//   if (decoder.Decode(read.line, read.padding, select, line)) {
//     for (const DecodedVar& v : line.vars) ...;
//   } else {
//     ...;                                // decode the line with JsonDecoder instead
//   }
//
// It takes the form bpftrace prints, {"type": "map" or "hist", "data": {...}} with every asked-for
// value of the shape asked for (numbers in their plain form, arrays of bucket objects). For
// anything else - another order of members, a member repeated, a null, a number written another
// way, a line that does not parse - Decode returns false and says nothing, so that the caller's
// general decoding handles the line and reports it exactly as it always has. When Decode
// succeeds, its values are the ones the general decoding gives.
//
// Not safe for concurrent use: one decoder per reading loop. The views it gives out stay valid
// until the next Decode, or until the line's own buffer changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "pkg/bpftrace/json_decoder.hpp"

namespace kestrix::bpftrace {

// How a variable of the line is to be read.
enum class VarShape {
  kSkip,          // not wanted: its value is only stepped over
  kNumber,        // a number
  kHistogram,     // an array of buckets
  kNumberMap,     // an object of numbers, one per key
  kHistogramMap,  // an object of bucket arrays, one per key
};

// One value: a number or a histogram, with its key when it belongs to a keyed map.
struct DecodedValue {
  std::string_view key;       // keyed maps: the key, unescaped
  double number = 0;          // numbers
  uint32_t bucketsBegin = 0;  // histograms: their buckets in DecodedLine::buckets
  uint32_t bucketsCount = 0;
};

// One wanted variable of the line.
struct DecodedVar {
  std::string_view member;  // the data member's name, unescaped, with bpftrace's prefix ("@")
  VarShape shape = VarShape::kSkip;
  const void* tag = nullptr;  // what the selector gave for it
  size_t valuesBegin = 0;     // its values: [valuesBegin, valuesEnd) of DecodedLine::values
  size_t valuesEnd = 0;
};

struct DecodedLine {
  std::string_view type;  // "map" or "hist"
  std::string_view data;  // the "data" member's JSON text, as JsonDecoder::DecodeOutput gives it
  std::vector<DecodedVar> vars;  // wanted variables in the order of the line
  std::vector<DecodedValue> values;
  std::vector<HistBucket> buckets;
};

// Chooses the shape of each data member by its name (with bpftrace's prefix); may set `tag`.
using VarSelector = std::function<VarShape(std::string_view member, const void*& tag)>;

class LineDecoder {
 public:
  LineDecoder();
  ~LineDecoder();
  LineDecoder(const LineDecoder&) = delete;
  LineDecoder& operator=(const LineDecoder&) = delete;

  // Decodes `line`, of which `padding` more bytes after its end may be read (LineRead::padding);
  // with less padding than the JSON reader needs the line is copied first. True when the line
  // was decoded whole; false, with `out` meaningless, when it must be decoded the general way.
  bool Decode(std::string_view line, size_t padding, const VarSelector& select, DecodedLine& out);

  // Ends a series of lines (an answer): frees the reader's buffers when they were grown for a
  // line longer than `keepBytes`, and expects the next answer's largest line to be as large as
  // this one's.
  void Trim(size_t keepBytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrix::bpftrace
