// The decoder of bpftrace's answer to a signal: fed the answer's lines one at a time, it says
// what each line is - variables, a printf text, a message of the script's, lost events, a mark
// of the dump's beginning or end, a type it does not know, or a line that does not decode - and
// gives the variables the caller wants, typed. DumpReader reads whole dumps with it.
//
//   const WantedVar wanted[] = {{"bytes", VarKind::kNumberMap}, {"lat", VarKind::kHistogram}};
//   AnswerDecoder decoder(wanted, DumpMarks{.endMarker = "end\n"});
//   decoder.Begin();                                   // one answer
//   for (;;) {
//     LineRead read = answer.Next(wait);
//     const AnswerLine& line = decoder.Decode(read.line, read.padding);
//     if (line.kind == LineKind::kVariables) {
//       for (const Variable& var : line.variables) {
//         for (const VarValue& value : line.Values(var)) use(var.index, value);
//       }
//     }
//     if (line.kind == LineKind::kDumpEnd || line.holdsEndScalar) break;
//     decoder.ReleaseLine();                           // before the next line is read
//   }
//   decoder.End(kKeepBytes);
//
// How a line reads (bpftrace writes one JSON object per line, {"type": ..., "data": ...}):
// - One record per answer takes every line, so a line without "type" or "data" keeps what the
//   previous line of the answer gave that field: a JSON null line, or a "map" line without
//   "data", after a map line gives that map's variables again. Members other than "type" and
//   "data" are ignored.
// - A line that is not a JSON object, or whose "type" is not a string: kError.
// - "printf" and "time": kPrintf with the data's JSON text; kDumpBegin (kDumpEnd) instead when
//   the data of a "printf" is the string DumpMarks::beginMarker (endMarker). What a mark means
//   where it comes is the reader's business (DumpReader).
// - "errorf", "warnf", "runtime_error" and "helper_error": kScriptMessage with the line's "msg"
//   and "line".
// - "map", "hist", "stats" and "tseries" (alike): the data decoded as an object (null is empty;
//   anything else is kError). Of each member, the first byte (bpftrace's "@") is dropped and the
//   rest looked up among the wanted variables; an empty member is skipped; a member named twice
//   counts once, with its last value. Each wanted one becomes a Variable, in the order of the
//   line, also when its value does not decode. The member "@" + DumpMarks::lastScalar is never a
//   variable: it sets holdsEndScalar, and the line's other members are read as usual.
// - "lost_events": kLostEvents with the number of events lost; data that does not decode as
//   {"events": N} is kError.
// - Any other type: kOtherType.
// Values, by the kind wanted: a keyed map must be an object (null is empty), each key with a
// number, a histogram or stats; a number may also be an integer string (bpftrace prints those a
// double cannot hold so), and null reads as 0; a histogram is an array of bucket objects {"min",
// "max", "count"} (null is empty, a null bucket an empty one); stats are {"count", "total"}. A
// value that does not decode is reported on the plain line logger ("cannot unmarshal %s into a
// map|number|histogram|stats: %v") and left out. A variable that adapts (WantedVar::adapts) is
// read by the line's form instead, and one of a form that cannot be served is `unreadable`.
// A line with bytes that are not valid UTF-8 is read with each bad sequence replaced by U+FFFD, and
// a key whose escapes cannot be read costs only its own entry; the variables concerned are marked
// `repaired`.
//
// Each line is first tried in one pass, where it lies (keys stay views into the line, and no
// value allocates); what that pass leaves alone - anything irregular - is read by the general
// decoding, which gives the same result and words every error.
//
// Not safe for concurrent use: one decoder per reading loop (the collector uses one under its
// lock). An AnswerLine and its views are valid until the next call on the decoder, and as long as
// the line's own buffer is unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "pkg/bpftrace/dump_marks.hpp"
#include "pkg/bpftrace/variables.hpp"
#include "pkg/errors/error.hpp"

namespace kestrix::bpftrace {

// What a line of the answer is.
enum class LineKind {
  kVariables,      // a "map" or "hist" line: `variables`
  kPrintf,         // a "printf" line: `printfText`
  kLostEvents,     // a "lost_events" line: `lostEvents`
  kDumpBegin,      // the printf line that marks the beginning of the dump
  kDumpEnd,        // the printf line that marks the end of the dump
  kScriptMessage,  // an error or a warning of the script's: `message`, `messageLine`
  kOtherType,      // a type not named above: `type`
  kError,          // the line does not decode: `error`
};

// One decoded line.
struct AnswerLine {
  LineKind kind = LineKind::kOtherType;
  // A kVariables line that holds the member of DumpMarks::lastScalar, the scalar that ends each
  // dump of bpftrace 0.17 to 0.21 on a signal.
  bool holdsEndScalar = false;
  std::string_view type;                // the type the answer's record holds after the line
  std::string_view printfText;          // kPrintf: the data's JSON text, byte for byte
  std::string_view message;             // kScriptMessage: what the script reports
  int64_t messageLine = 0;              // kScriptMessage: where in the script; 0 when not told
  uint64_t lostEvents = 0;              // kLostEvents: how many events bpftrace lost
  errors::Error error;                  // kError: why the line does not decode
  std::span<const Variable> variables;  // kVariables: the wanted ones, in the order of the line
  // Set by DumpReader on a kVariables line that came before the dump began: the script printed
  // it itself, and it is no answer (`variables` is then empty).
  bool outsideDump = false;

  // The values of one of `variables`, in the order of the line: one for a number or a histogram
  // (none when it did not decode), one per key for a keyed map.
  std::span<const VarValue> Values(const Variable& var) const {
    return allValues.subspan(var.valuesBegin, var.valuesEnd - var.valuesBegin);
  }
  // The buckets of a histogram value, in the order of the line.
  std::span<const HistBucket> Buckets(const VarValue& value) const {
    return allBuckets.subspan(value.bucketsBegin, value.bucketsCount);
  }

  std::span<const VarValue> allValues;
  std::span<const HistBucket> allBuckets;
};

class AnswerDecoder {
 public:
  // Which decodings a line goes through. The general one alone is for tests that compare the
  // two; it gives the same results, only slower.
  enum class Paths { kOnePassFirst, kGeneralOnly };

  // Decodes the variables `wanted` (a name wanted twice counts once, with its later kind), and
  // recognises the marks of a dump by `marks`. A variable named DumpMarks::lastScalar is never
  // given.
  AnswerDecoder(std::span<const WantedVar> wanted, const DumpMarks& marks,
                Paths paths = Paths::kOnePassFirst);
  ~AnswerDecoder();
  AnswerDecoder(const AnswerDecoder&) = delete;
  AnswerDecoder& operator=(const AnswerDecoder&) = delete;

  // Starts an answer: the record that carries "type" and "data" from line to line is emptied.
  void Begin();

  // Decodes the next line of the answer, of which `padding` more bytes after its end may be
  // read (LineRead::padding; 0 for a line from elsewhere, which is then copied). The line must
  // stay unchanged until the next Decode or ReleaseLine: a later line may take over its data.
  const AnswerLine& Decode(std::string_view line, size_t padding);

  // Takes what a later line of the answer may take over from the last decoded line (a map line's
  // data) into the decoder's own record, so that the line's buffer may change. Call it before the
  // next line is read into the buffer the last one lies in. Cheap when there is nothing to take.
  void ReleaseLine();

  // Ends an answer: gives back the buffers grown beyond `keepBytes` for a large one.
  void End(size_t keepBytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The number of events a "lost_events" line reports ({"type": "lost_events", "data": {"events":
// N}}), or nullopt when `line` is not one, for a reader that meets lines outside an answer. Only a
// line that holds the text lost_events as such is decoded. Safe from any thread.
std::optional<uint64_t> LostEvents(std::string_view line);

}  // namespace kestrix::bpftrace
