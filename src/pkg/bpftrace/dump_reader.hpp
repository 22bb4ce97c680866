// The reader of bpftrace's answer to one collection: fed the lines that come and the time it is,
// it knows where the dump begins and ends, which wanted variables it has met, which lines are not
// the dump's at all, and what its caller does next: read on until a given time, ask bpftrace for
// the dump once more, or stop.
//
//   DumpReader reader(wanted, marks);
//   reader.Begin(now, {.deadline = now + 5s, .quiet = 500ms, .mayAskAgain = true});
//   for (;;) {
//     DumpReader::Next next = reader.Step(Clock::now(), bytesReadSoFar);
//     if (next.action == DumpReader::Action::kStop) break;
//     if (next.action == DumpReader::Action::kAskAgain) { ask(); continue; }
//     LineRead read = answer.Next(next.until - Clock::now());
//     if (read.status == LineRead::kEnd) { reader.SourceEnded(); continue; }
//     if (read.status == LineRead::kTimedOut) { reader.NothingCame(Clock::now()); continue; }
//     const AnswerLine& line = reader.Feed(read.line, read.padding, Clock::now());
//     for (const Variable& var : line.variables) {
//       if (var.again) forget(var.index);                  // these values replace the earlier ones
//       for (const VarValue& value : line.Values(var)) use(var.index, value);
//     }
//     reader.ReleaseLine();                                // before the next line is read
//   }
//   reader.End(kKeepBytes);
//
// How a dump shows (DumpMarks):
// - With the two printf marks (kestrix's own probe, and the signal probe of bpftrace 0.22 and
//   later) the dump lies between them. Variables that come before the begin mark are the
//   script's own print() and not the dump's: they are given as `outsideDump`, without variables.
//   An end mark that comes first is an older dump's, whose collection gave up on it.
// - With the end scalar (bpftrace 0.17 to 0.21 on SIGUSR1, which print every map at once, the
//   exporter's scalar, whose name sorts last, last), the dump is everything from the first line
//   to the line that holds that scalar. A script's own print() of a map comes before the dump's.
// - Without either (the definitions alone, as tests and fuzzing drive it), the dump ends once the
//   wanted variables have been met as many times as there are of them, and at once when none is.
// A variable met again in the same dump (the script's own print() before the dump's, or two
// prints within it) is given again with `again` set: its later values are the dump's. Everything
// else (printf and time lines, the script's errors and warnings, lost events, types nobody knows)
// passes through without changing the state.
//
// The states and what leaves them:
//   kWaitingForBegin  the begin mark has not come yet           begin mark: kReading
//   kReading          inside the dump (or, without a begin mark, its first line is awaited)
//   kQuiet            nothing has come for `quiet`, and the dump has not ended: the caller is to
//                     ask again (Step says so), after which AskedAgain moves on to
//   kAskedAgain       reading what the second asking brings; nothing is asked a third time
//   kEnded            the dump's end came (or, without any end, every variable was met)
//   kTimedOut         the deadline came first (what had come by then is still read, without a
//                     wait, for a moment at most)
//   kBroken           a line did not decode, or the output ended: the rest is not the reader's
//                     to make sense of
// The last three are final. A dump without an end cannot go quiet: it is waited for up to the
// deadline. Bytes of a long line that are still arriving (`bytesRead` grows) are no silence.
//
// Not safe for concurrent use: one reader per reading loop. A line and its views are valid until
// the next call on the reader, and as long as the line's own buffer is unchanged.
#pragma once

#include <chrono>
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
  using Clock = std::chrono::steady_clock;

  enum class State {
    kWaitingForBegin,
    kReading,
    kQuiet,
    kAskedAgain,
    kEnded,
    kTimedOut,
    kBroken,
  };

  // The bounds of one answer.
  struct Limits {
    Clock::time_point deadline;  // when the reader stops waiting, whatever came
    // How long the answer may stay quiet before its end until it is asked for again.
    Clock::duration quiet = Clock::duration::max();
    bool mayAskAgain = false;
  };

  enum class Action {
    kRead,      // read the next line, waiting until `until` at most
    kAskAgain,  // ask bpftrace for the dump once more, then call AskedAgain
    kStop,      // the answer is over: state() says how
  };
  struct Next {
    Action action = Action::kStop;
    Clock::time_point until;
  };

  DumpReader(std::span<const WantedVar> wanted, const DumpMarks& marks,
             AnswerDecoder::Paths paths = AnswerDecoder::Paths::kOnePassFirst);
  DumpReader(const DumpReader&) = delete;
  DumpReader& operator=(const DumpReader&) = delete;

  // Starts an answer, asked for at `now`: no variable met yet; waiting for its begin mark when
  // it has one.
  void Begin(Clock::time_point now, const Limits& limits);

  // What to do next at `now`, with `bytesRead` the bytes bpftrace has written so far (any count
  // that grows as bytes come).
  Next Step(Clock::time_point now, uint64_t bytesRead);

  // The caller has asked again, at `now` (after Step said kAskAgain).
  void AskedAgain(Clock::time_point now);

  // Reads the next line, which came at `now` (see AnswerDecoder::Decode for `padding` and how
  // long the line must stay).
  const AnswerLine& Feed(std::string_view line, size_t padding, Clock::time_point now);

  // bpftrace's output ended before the dump did.
  void SourceEnded();

  // A read that Step asked for came back with nothing, at `now`.
  void NothingCame(Clock::time_point now);

  // See AnswerDecoder::ReleaseLine.
  void ReleaseLine() { decoder_.ReleaseLine(); }

  // Ends an answer: gives back the buffers grown beyond `keepBytes` for a large one.
  void End(size_t keepBytes) { decoder_.End(keepBytes); }

  State state() const { return state_; }
  // Whether the answer has ended, one way or another.
  bool Over() const;
  // Whether the wanted variable at `index` has been met in this answer.
  bool Met(uint32_t index) const { return met_[index]; }

 private:
  // Whether the dump's end shows at all (a mark or the end scalar).
  bool hasEnd() const { return marks_.HasEnd(); }
  void readVariables();

  const DumpMarks marks_;
  const size_t wanted_;
  AnswerDecoder decoder_;
  State state_ = State::kWaitingForBegin;
  Limits limits_;
  Clock::time_point heardAt_;  // when the answer last gave a line or a byte
  uint64_t bytesHeard_ = 0;
  bool bytesKnown_ = false;
  bool begun_ = false;    // the dump has begun: its begin mark came, or it has none
  bool drained_ = false;  // a read past the deadline came back empty
  std::vector<bool> met_;
  int64_t remaining_ = 0;  // without any end: meetings still to come
  AnswerLine line_;
  std::vector<Variable> variables_;  // the line's, with `again` set
};

}  // namespace kestrix::bpftrace
