// The reader of one dump of the variables: fed the lines bpftrace prints after a signal, it knows
// where the dump begins and ends, which wanted variables it has met, and which lines are not the
// dump's at all, and gives each line decoded, with its variables typed.
//
//   DumpReader reader(wanted, marks);
//   reader.Begin();                                        // one dump
//   while (reader.state() != DumpReader::State::kEnded) {
//     LineRead read = answer.Next(wait);
//     const AnswerLine& line = reader.Feed(read.line, read.padding);
//     for (const Variable& var : line.variables) {
//       if (var.again) forget(var.index);                  // these values replace the earlier ones
//       for (const VarValue& value : line.Values(var)) use(var.index, value);
//     }
//     if (reader.state() == DumpReader::State::kBroken) break;
//     reader.ReleaseLine();                                // before the next line is read
//   }
//   reader.End(kKeepBytes);
//
// How a dump shows (DumpMarks):
// - bpftrace 0.22 and later print the dump between the exporter's two printf marks. Variables
//   that come before the first are the script's own print() and not the dump's: they are given
//   as `outsideDump`, without variables. An end mark that comes first is an older dump's.
// - bpftrace 0.17 to 0.21 print every map at once when signalled, the exporter's last scalar
//   last: the dump is everything from the first line to that scalar's line. A script's own
//   print() of a map comes before the dump's.
// - Without marks (the definitions alone, as when nothing marks the dump), the dump ends once the
//   wanted variables have been met as many times as there are of them, and at once when none is
//   wanted.
// A variable met again in the same dump (the script's own print() before the dump's, or two
// prints within it) is given again with `again` set: its later values are the dump's. A line that
// does not decode ends the reading (kBroken). Everything else (printf and time lines, the script's
// errors and warnings, lost events, types nobody knows) passes through without changing the state.
//
// Not safe for concurrent use: one reader per reading loop. A line and its views are valid until
// the next call on the reader, and as long as the line's own buffer is unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "pkg/bpftrace/answer_decoder.hpp"
#include "pkg/bpftrace/dump_marks.hpp"
#include "pkg/bpftrace/variables.hpp"

namespace kestrix::bpftrace {

class DumpReader {
 public:
  enum class State {
    kWaiting,  // the dump has not begun: what comes now is the script's own output
    kReading,  // inside the dump
    kEnded,    // the dump is over
    kBroken,   // a line did not decode, and the rest is not the reader's to make sense of
  };

  DumpReader(std::span<const WantedVar> wanted, const DumpMarks& marks,
             AnswerDecoder::Paths paths = AnswerDecoder::Paths::kOnePassFirst);
  DumpReader(const DumpReader&) = delete;
  DumpReader& operator=(const DumpReader&) = delete;

  // Starts a dump: no variable met yet; waiting for its begin mark when it has one.
  void Begin();

  // Reads the next line (see AnswerDecoder::Decode for `padding` and how long the line must
  // stay).
  const AnswerLine& Feed(std::string_view line, size_t padding);

  // See AnswerDecoder::ReleaseLine.
  void ReleaseLine() { decoder_.ReleaseLine(); }

  // Ends a dump: gives back the buffers grown beyond `keepBytes` for a large one.
  void End(size_t keepBytes) { decoder_.End(keepBytes); }

  State state() const { return state_; }
  // Whether the wanted variable at `index` has been met in this dump.
  bool Met(uint32_t index) const { return met_[index]; }

 private:
  const DumpMarks marks_;
  const size_t wanted_;
  AnswerDecoder decoder_;
  State state_ = State::kWaiting;
  std::vector<bool> met_;
  int64_t remaining_ = 0;  // without an end mark: meetings still to come
  AnswerLine line_;
  std::vector<Variable> variables_;  // the line's, with `again` set
};

}  // namespace kestrix::bpftrace
