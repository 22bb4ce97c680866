/*
 * Settles which way bpftrace can be asked for its variables, then asks that way. ChooseAsking
 * tries the probe by running a trial dump through ProbeAnswers, which repeats the request and
 * feeds each line of output to a DumpReader until the reader is over or says stop. SIGUSR1 is the
 * fallback and is chosen from the script's marks alone, without a trial. Ask then sends a single
 * request and leaves reading the answer to its caller.
 */
#include "pkg/bpftrace/asking.hpp"

#include <fmt/chrono.h>

#include <algorithm>

#include "pkg/bpftrace/dump_probe.hpp"
#include "pkg/bpftrace/dump_reader.hpp"

namespace kestrix::bpftrace {
namespace {

using Clock = std::chrono::steady_clock;

// How often the probe is asked while its answer is awaited: bpftrace 0.17 attaches a few hundred
// probes in a tenth of a second after it has reported them.
constexpr std::chrono::milliseconds kAskEvery{50};

// Whether the probe answers a whole dump within `bound`; `ended` learns whether the output ended
// first.
bool ProbeAnswers(Process& process, const DumpMarks& marks, std::chrono::milliseconds bound,
                  const OutputDrain::LineHook& read, bool& ended) {
  // Listening starts before the first request, so the answer cannot come ahead of its listener.
  OutputDrain::Listening answer = process.Listen();
  // No variables are wanted here: the trial only needs the dump's marks.
  DumpReader reader({}, marks);
  const Clock::time_point begun = Clock::now();
  reader.Begin(begun, {.deadline = begun + bound});
  Clock::time_point nextAsk = begun;
  while (!reader.Over()) {
    Clock::time_point now = Clock::now();
    if (now >= nextAsk) {
      AskForDump();
      nextAsk = now + kAskEvery;
    }
    DumpReader::Next next = reader.Step(now, process.OutputStats().bytes);
    if (next.action == DumpReader::Action::kStop) break;
    // Rounded up, since a remainder of 0.4 ms cut to 0 would make the loop spin until the time is
    // due. With the next request 49.3 ms off and the reader's limit later, the wait is 50 ms. A
    // time already past comes out negative and is raised to 0 below.
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(std::min(next.until, nextAsk) - Clock::now());
    LineRead line = answer.Next(std::max(wait, std::chrono::milliseconds(0)));
    if (line.status == LineRead::kEnd) {
      ended = true;
      reader.SourceEnded();
    } else if (line.status == LineRead::kTimedOut) {
      reader.NothingCame(Clock::now());
    } else {
      if (read) read(line.line);
      (void)reader.Feed(line.line, line.padding, Clock::now());
      reader.ReleaseLine();
    }
  }
  reader.End(0);
  // The loop also ends without a whole dump, so the reader's state decides, not the fact that it
  // stopped.
  return reader.state() == DumpReader::State::kEnded;
}

}  // namespace

errors::Result<Asking> ChooseAsking(Process& process, const PreparedScript& script,
                                    std::chrono::milliseconds bound,
                                    const OutputDrain::LineHook& read) {
  std::string whyNot;
  bool ended = false;
  if (!script.ProbeMarks()) {
    whyNot = "the script has no probe of kestrix's (see above)";
  } else if (ProbeAnswers(process, *script.ProbeMarks(), bound, read, ended)) {
    return Asking{.way = Way::kProbe,
                  .marks = *script.ProbeMarks(),
                  .why = "kestrix's own probe prints the variables it serves"};
  } else {
    whyNot = fmt::format(
        "kestrix's own probe did not answer within {} (it sees no system call of kestrix's)",
        std::chrono::duration<double>(bound));
  }
  // Checked only once the probe has failed: a script with a SIGUSR1 probe of its own is still
  // served when kestrix's probe answers.
  if (!script.SignalMarks()) {
    return errors::Errorf(
        "bpftrace cannot be asked for the variables: {}, and the script has a "
        "self:signal:SIGUSR1 probe of its own, where bpftrace allows only one; remove it from "
        "the script to have kestrix ask by SIGUSR1",
        whyNot);
  }
  return Asking{.way = Way::kSignal,
                .marks = *script.SignalMarks(),
                .why = fmt::format("asked by SIGUSR1, as {}", whyNot),
                .outputEnded = ended};
}

errors::Error Ask(Process& process, Way way) {
  if (way == Way::kProbe) {
    AskForDump();
    return {};
  }
  return process.SendSigusr1();
}

}  // namespace kestrix::bpftrace
