#include "pkg/bpftrace/dump_reader.hpp"

#include <algorithm>

namespace kestrix::bpftrace {
namespace {

// How long past its deadline an answer is still read from what has come already.
constexpr std::chrono::milliseconds kDrainGrace{20};

}  // namespace

DumpReader::DumpReader(std::span<const WantedVar> wanted, const DumpMarks& marks,
                       AnswerDecoder::Paths paths)
    : marks_(marks), wanted_(wanted.size()), decoder_(wanted, marks, paths), met_(wanted.size()) {}

void DumpReader::Begin(Clock::time_point now, const Limits& limits) {
  decoder_.Begin();
  limits_ = limits;
  heardAt_ = now;
  bytesKnown_ = false;
  drained_ = false;
  met_.assign(wanted_, false);
  remaining_ = static_cast<int64_t>(wanted_);
  begun_ = marks_.beginMarker.empty();
  state_ = begun_ ? State::kReading : State::kWaitingForBegin;
  // With nothing that marks its end, a dump of no wanted variable has nothing to wait for.
  if (!hasEnd() && wanted_ == 0) state_ = State::kEnded;
}

bool DumpReader::Over() const {
  return state_ == State::kEnded || state_ == State::kTimedOut || state_ == State::kBroken;
}

DumpReader::Next DumpReader::Step(Clock::time_point now, uint64_t bytesRead) {
  if (Over()) return {Action::kStop, now};
  if (state_ == State::kQuiet) return {Action::kAskAgain, now};
  if (now >= limits_.deadline) {
    // What has come by the deadline is read still, without a wait; but a child that never stops
    // printing cannot keep the reader past it for more than a moment.
    if (!drained_ && now < limits_.deadline + kDrainGrace) return {Action::kRead, now};
    state_ = State::kTimedOut;
    return {Action::kStop, now};
  }
  // Bytes of a line still on its way count as the answer being heard.
  if (bytesKnown_ && bytesRead != bytesHeard_) heardAt_ = now;
  bytesHeard_ = bytesRead;
  bytesKnown_ = true;
  // Only an answer whose end shows can be told to have stopped short of it; it is asked for
  // once more, never twice.
  if (!limits_.mayAskAgain || !hasEnd() || state_ == State::kAskedAgain) {
    return {Action::kRead, limits_.deadline};
  }
  const Clock::time_point quietAt =
      limits_.deadline - heardAt_ <= limits_.quiet ? limits_.deadline : heardAt_ + limits_.quiet;
  if (now < quietAt) return {Action::kRead, quietAt};
  state_ = State::kQuiet;
  return {Action::kAskAgain, now};
}

void DumpReader::AskedAgain(Clock::time_point now) {
  if (state_ != State::kQuiet) return;
  state_ = State::kAskedAgain;
  heardAt_ = now;
}

void DumpReader::NothingCame(Clock::time_point now) {
  if (now >= limits_.deadline) drained_ = true;
}

void DumpReader::SourceEnded() {
  if (!Over()) state_ = State::kBroken;
}

const AnswerLine& DumpReader::Feed(std::string_view text, size_t padding, Clock::time_point now) {
  heardAt_ = now;
  line_ = decoder_.Decode(text, padding);
  variables_.assign(line_.variables.begin(), line_.variables.end());
  if (Over()) {
    // Lines after the end are not the answer's: the caller stopped at it, or asks for nothing.
    variables_.clear();
    line_.variables = variables_;
    return line_;
  }
  switch (line_.kind) {
    case LineKind::kDumpBegin:
      if (!begun_) {
        begun_ = true;
        if (state_ == State::kWaitingForBegin) state_ = State::kReading;
      }
      break;
    case LineKind::kDumpEnd:
      // One that comes before the dump began is the end of an older dump.
      if (begun_) state_ = State::kEnded;
      break;
    case LineKind::kVariables:
      readVariables();
      break;
    case LineKind::kError:
      state_ = State::kBroken;
      break;
    default:
      break;
  }
  line_.variables = variables_;
  return line_;
}

void DumpReader::readVariables() {
  if (!begun_) {
    line_.outsideDump = true;
    variables_.clear();
    return;
  }
  for (Variable& var : variables_) {
    var.again = met_[var.index];
    met_[var.index] = true;
    --remaining_;
  }
  if (!marks_.lastScalar.empty() && line_.holdsEndScalar) {
    state_ = State::kEnded;
  } else if (!hasEnd() && remaining_ <= 0) {
    state_ = State::kEnded;
  }
}

}  // namespace kestrix::bpftrace
