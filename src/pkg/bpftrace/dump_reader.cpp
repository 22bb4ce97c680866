#include "pkg/bpftrace/dump_reader.hpp"

namespace kestrix::bpftrace {

DumpReader::DumpReader(std::span<const WantedVar> wanted, const DumpMarks& marks,
                       AnswerDecoder::Paths paths)
    : marks_(marks), wanted_(wanted.size()), decoder_(wanted, marks, paths), met_(wanted.size()) {}

void DumpReader::Begin() {
  decoder_.Begin();
  met_.assign(wanted_, false);
  remaining_ = static_cast<int64_t>(wanted_);
  state_ = marks_.beginMarker.empty() ? State::kReading : State::kWaiting;
  // With nothing that marks its end, a dump of no wanted variable has nothing to wait for.
  if (!marks_.HasEnd() && wanted_ == 0) state_ = State::kEnded;
}

const AnswerLine& DumpReader::Feed(std::string_view text, size_t padding) {
  line_ = decoder_.Decode(text, padding);
  variables_.assign(line_.variables.begin(), line_.variables.end());
  switch (line_.kind) {
    case LineKind::kDumpBegin:
      if (state_ == State::kWaiting) state_ = State::kReading;
      break;
    case LineKind::kDumpEnd:
      // One that comes before the dump began is the end of an older dump.
      if (state_ == State::kReading) state_ = State::kEnded;
      break;
    case LineKind::kVariables:
      if (state_ != State::kReading) {
        line_.outsideDump = true;
        variables_.clear();
        break;
      }
      for (Variable& var : variables_) {
        var.again = met_[var.index];
        met_[var.index] = true;
        --remaining_;
      }
      if (line_.endsDump || (!marks_.HasEnd() && remaining_ <= 0)) state_ = State::kEnded;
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

}  // namespace kestrix::bpftrace
