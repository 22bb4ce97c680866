// The one-pass decoding of a "map" or "hist" line of bpftrace's output: the line is read once,
// in place, and only the variables the table names are decoded; keys stay views into the line
// wherever they need no unescaping. Package-internal: AnswerDecoder tries it first on every line.
//
//   LineDecoder decoder;
//   DecodedLine line;
//   switch (decoder.Decode(read.line, read.padding, table, line)) {
//     case LineDecoder::Outcome::kDecoded: ...;   // line.vars, line.values, line.buckets
//     case LineDecoder::Outcome::kGeneral: ...;   // decode the line with JsonDecoder instead
//     case LineDecoder::Outcome::kNotUtf8: ...;   // repair the line's bytes first
//   }
//
// It takes the form bpftrace prints, {"type": "map" or "hist", "data": {...}} with every wanted
// value of the kind asked for (numbers in their plain form or as integer strings, arrays of
// bucket objects). For anything else - another order of members, a member repeated, a null, a
// number written another way, a line that does not parse - Decode says kGeneral and nothing
// else, so that the general decoding handles the line and reports it exactly as it always has.
// When Decode succeeds, its values are the ones the general decoding gives.
//
// Not safe for concurrent use: one decoder per reading loop. The views it gives out stay valid
// until the next Decode, or until the line's own buffer changes.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "pkg/bpftrace/var_table.hpp"
#include "pkg/bpftrace/variables.hpp"

namespace kestrix::bpftrace {

// The variables of one line, as both the one-pass and the general decoding give them.
struct DecodedLine {
  std::string_view type;  // "map" or "hist"
  std::string_view data;  // the "data" member's JSON text, as JsonDecoder::DecodeOutput gives it
  bool holdsEndScalar = false;  // the data holds the dump's terminator
  std::vector<Variable> vars;   // wanted variables in the order of the line
  std::vector<VarValue> values;
  std::vector<HistBucket> buckets;

  // Empties the line, keeping the buffers.
  void Clear() {
    type = {};
    data = {};
    holdsEndScalar = false;
    vars.clear();
    values.clear();
    buckets.clear();
  }
};

class LineDecoder {
 public:
  enum class Outcome {
    kDecoded,  // `out` holds the line
    kGeneral,  // the line must be decoded the general way; `out` is meaningless
    kNotUtf8,  // the line holds bytes that are not valid UTF-8; `out` is meaningless
  };

  LineDecoder();
  ~LineDecoder();
  LineDecoder(const LineDecoder&) = delete;
  LineDecoder& operator=(const LineDecoder&) = delete;

  // Decodes `line`, of which `padding` more bytes after its end may be read (LineRead::padding);
  // with less padding than the JSON reader needs the line is copied first.
  Outcome Decode(std::string_view line, size_t padding, const VarTable& table, DecodedLine& out);

  // Ends a series of lines (an answer): frees the reader's buffers when they were grown for a
  // line longer than `keepBytes`, and expects the next answer's largest line to be as large as
  // this one's.
  void Trim(size_t keepBytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrix::bpftrace
