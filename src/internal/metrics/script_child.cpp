#include "internal/metrics/script_child.hpp"

#include <unistd.h>

#include <algorithm>

#include "internal/metrics/metrics.hpp"
#include "pkg/bpftrace/answer_decoder.hpp"
#include "pkg/bpftrace/child_host.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/utf8/repair.hpp"

namespace kestrix::metrics {
namespace {

// How long kestrix's own probe is given to answer once bpftrace has reported its probes: bpftrace
// 0.17 to 0.21 attach them after the report, a few hundred in a tenth of a second here, and a
// stand-in that sees no system calls never answers, so every start of one waits this long.
constexpr std::chrono::milliseconds kProbeAnswerWait{500};
constexpr std::chrono::milliseconds kProbeAnswerWaitPerProbe{5};

// How many of a child's standard error lines go to the log: bpftrace says a few at a start, and a
// script that leaves out thousands of probes would otherwise fill the log with them.
constexpr int kLoggedDiagnostics = 200;
// How long bpftrace's standard error may take to be read once it has answered.
constexpr std::chrono::milliseconds kSettleWait{200};
// How long a child whose output has ended may take to end.
constexpr std::chrono::milliseconds kEndingWait{2000};

// How many probes attached, and which were left out.
void LogAttached(const std::string& scriptName, const bpftrace::Process& process) {
  if (!process.AttachTime() || !process.Running()) return;  // it ended first, and said why
  const int64_t skipped = process.ProbesSkipped();
  if (skipped == 0) {
    logger::Infof("Script {}: bpftrace attached {} probes", scriptName, process.NumProbes());
    return;
  }
  logger::Warnf("Script {}: bpftrace attached {} probes and left out {}: {}", scriptName,
                process.NumProbes(), skipped,
                utf8::Repaired(bpftrace::SkippedText(process.SkippedProbes(), skipped)));
}

// Has bpftrace's standard error name the user's script rather than kestrix's copy of it, and go to
// the log with the script's name: its errors as errors, its warnings as warnings, the rest (the
// excerpts of the script under a message, the lines that say how it went) as information.
bpftrace::Diagnostics::Options DiagnosticsFor(
    const std::string& scriptName, const std::shared_ptr<const bpftrace::PreparedScript>& copy) {
  auto log = [scriptName, logged = 0](const bpftrace::Diagnostic& d) mutable {
    if (logged > kLoggedDiagnostics) return;
    if (++logged > kLoggedDiagnostics) {
      logger::Warnf(
          "Script {}: bpftrace says more on standard error than the log takes; the rest "
          "is on standard error only",
          scriptName);
      return;
    }
    const std::string line = utf8::Repaired(d.line);
    switch (d.kind) {
      case bpftrace::Diagnostic::Kind::kError:
        logger::Errorf("Script {}: bpftrace: {}", scriptName, line);
        break;
      case bpftrace::Diagnostic::Kind::kWarning:
        logger::Warnf("Script {}: bpftrace: {}", scriptName, line);
        break;
      case bpftrace::Diagnostic::Kind::kNoise:
      case bpftrace::Diagnostic::Kind::kOther:
        if (!line.empty()) logger::Infof("Script {}: bpftrace: {}", scriptName, line);
        break;
    }
  };
  return {.rewrite = [copy](std::string_view line) { return copy->InUsersTerms(line); },
          .hook = std::move(log)};
}

}  // namespace

ScriptChild::~ScriptChild() = default;

bpftrace::ChildHost& ScriptChild::host() const {
  return options_.host != nullptr ? *options_.host : bpftrace::LocalChildHost();
}

errors::Error ScriptChild::Start(const bpftrace::ScriptSource& source,
                                 const std::vector<std::string>& served, Options options) {
  options_ = std::move(options);
  scriptName_ = ScriptName(source.path);
  errors::Result<bpftrace::Prepared> ready =
      host().Prepare(source, served,
                     {.bpftracePath = options_.bpftracePath,
                      .attachTimeout = options_.attachTimeout,
                      .scriptName = scriptName_});
  if (!ready.ok()) return ready.error();
  for (const bpftrace::Note& note : ready.value().notes) {
    if (note.warning) {
      logger::Warn(note.text);
    } else {
      logger::Info(note.text);
    }
  }
  if (ready.value().version) version_ = ready.value().version->text;
  script_ = std::move(ready.value().script);
  return Restart(options_.attachTimeout);
}

errors::Result<bpftrace::Asking> ScriptChild::startProcess(
    bpftrace::Process& process, std::chrono::milliseconds attachTimeout) {
  {
    sync::MutexLock lock(childMu_);
    if (stopped_) return errors::Errorf("the collector has stopped");
    starting_ = &process;
  }
  // Lines that come between collections are dropped, but the events they report lost count.
  auto dropped = [lost = options_.lostEvents](std::string_view line) {
    if (!lost) return;
    if (std::optional<uint64_t> events = bpftrace::LostEvents(line)) lost(*events);
  };
  process.HearDiagnostics(DiagnosticsFor(scriptName_, script_));
  errors::Error err =
      process.Start(dropped, script_->AddedProbes(), options_.exited, attachTimeout);
  errors::Result<bpftrace::Asking> asking = err;
  if (!err) {
    const std::chrono::milliseconds bound =
        std::min(attachTimeout, kProbeAnswerWait + kProbeAnswerWaitPerProbe *
                                                       std::max<int64_t>(process.NumProbes(), 0));
    asking = bpftrace::ChooseAsking(process, *script_, bound, dropped);
    if (asking.ok() && asking.value().outputEnded) {
      // It is ending as it started: its end is waited for, so that whoever started it sees it
      // ended (a reload that brought it is refused) and its last words have all been read.
      (void)process.WaitEnded(kEndingWait);
    } else if (asking.ok()) {
      // Once it answers, bpftrace has attached what it could, and has said what it could not.
      process.Settle(kSettleWait);
    }
  }
  {
    sync::MutexLock lock(childMu_);
    starting_ = nullptr;
  }
  if (!asking.ok()) {
    process.End();
    return asking.error();
  }
  LogAttached(scriptName_, process);
  if (asking.value().way == bpftrace::Way::kProbe) {
    logger::Infof("Script {}: {}", scriptName_, asking.value().why);
  } else {
    logger::Warnf("Script {}: {}", scriptName_, asking.value().why);
  }
  return asking;
}

errors::Error ScriptChild::Restart(std::optional<std::chrono::milliseconds> attachTimeout) {
  {
    sync::MutexLock lock(childMu_);
    if (stopped_) return errors::Errorf("the collector has stopped");
    if (!script_) return errors::Errorf("the collector was never initialised");
    if (process_ && process_->Running()) return errors::Errorf("bpftrace still runs");
  }
  errors::Result<std::unique_ptr<bpftrace::Process>> created = bpftrace::NewProcess(
      options_.bpftracePath, script_->Path(), script_->IncludeDir(), host(), script_->Id());
  if (!created.ok()) return created.error();
  std::shared_ptr<bpftrace::Process> process = std::move(created).value();
  errors::Result<bpftrace::Asking> asking =
      startProcess(*process, attachTimeout.value_or(options_.attachTimeout));
  if (!asking.ok()) return asking.error();
  sync::MutexLock lock(childMu_);
  if (stopped_) {
    process->End();
    return errors::Errorf("the collector has stopped");
  }
  process_ = std::move(process);
  asking_ = std::move(asking).value();
  ++generation_;
  return {};
}

void ScriptChild::Stop() {
  sync::MutexLock lock(childMu_);
  stopped_ = true;
  // A start under way ends on its own thread, which then ends its child.
  if (starting_ != nullptr) starting_->Terminate();
  if (process_) process_->End();
}

void ScriptChild::Terminate() {
  sync::MutexLock lock(childMu_);
  stopped_ = true;
  if (starting_ != nullptr) starting_->Terminate();
  if (process_) process_->Terminate();
}

void ScriptChild::EndCurrent() {
  // Under the lock, as Stop ends it, so that the two never end one process at once.
  sync::MutexLock lock(childMu_);
  if (stopped_ || !process_) return;
  process_->End();
}

std::optional<ScriptChild::Running> ScriptChild::Current() const {
  sync::MutexLock lock(childMu_);
  if (!process_) return std::nullopt;
  return Running{process_, asking_, generation_};
}

int64_t ScriptChild::ProbesSkipped() const {
  sync::MutexLock lock(childMu_);
  return process_ ? process_->ProbesSkipped() : 0;
}

ScriptChild::Said ScriptChild::Diagnosis() const {
  sync::MutexLock lock(childMu_);
  if (!process_) return {};
  return {.skippedProbes = process_->SkippedProbes(), .lastErrors = process_->LastErrors()};
}

ScriptChild::Stats ScriptChild::Figures() const {
  sync::MutexLock lock(childMu_);
  if (!process_) return {};
  bpftrace::LineReader::Stats read = process_->OutputStats();
  return {.running = process_->Running(),
          .pid = process_->Pid(),
          .startTime = process_->StartTime(),
          .attachTime = process_->AttachTime(),
          .readBytes = read.bytes,
          .readLines = read.lines,
          .probesAttached = process_->NumProbes(),
          .probesSkipped = process_->ProbesSkipped()};
}

}  // namespace kestrix::metrics
