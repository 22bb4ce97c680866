// `ScriptChild`: the bpftrace child of one script: the copy of the script that bpftrace runs
// (bpftrace::PreparedScript), the process, how it is asked for its dump (bpftrace::Asking), its
// restart once it has ended, and its stop.
//
//   ScriptChild child;
//   if (errors::Error err = child.Start(source, {"lat", ""}, {.bpftracePath = "bpftrace"})) ...;
//   std::optional<ScriptChild::Running> now = child.Current();   // for one collection
//   bpftrace::Ask(*now->process, now->asking.way);
//
// Start and Restart run on one thread at a time. Current, Stats, Stop, Terminate and EndCurrent
// are safe from any thread, while a start runs too: Stop and Terminate cut a start short. A
// collection that holds a Running keeps its child's process alive, whatever a restart does
// meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/bpftrace/asking.hpp"
#include "pkg/bpftrace/child_host.hpp"
#include "pkg/bpftrace/prepared_script.hpp"
#include "pkg/bpftrace/process.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/sync/mutex.hpp"

namespace kestrix::metrics {

class ScriptChild {
 public:
  struct Options {
    std::string bpftracePath;
    // How long bpftrace may take to report its probes before it is taken for hung.
    std::chrono::milliseconds attachTimeout = bpftrace::kDefaultAttachTimeout;
    // How bpftrace ended on its own (see bpftrace::Process::Start), on a thread of its own.
    bpftrace::ExitHook exited;
    // Events bpftrace reported lost in lines that came between collections.
    std::function<void(uint64_t)> lostEvents;
    // Who writes the copy and makes, signals and reaps the child: this process when none.
    bpftrace::ChildHost* host = nullptr;
  };

  ScriptChild() = default;
  ~ScriptChild();
  ScriptChild(const ScriptChild&) = delete;
  ScriptChild& operator=(const ScriptChild&) = delete;

  // Asks bpftrace its version, writes the copy of `source` that prints the variables `served`
  // (names without "@"; empty for the anonymous map), starts bpftrace on it, waits for its probe
  // report and finds out how it is asked (logged at info, or at warning when by SIGUSR1). Fails
  // when any of it fails, with the child ended; a bpftrace that does not report its probes
  // within the attach timeout is taken for hung.
  errors::Error Start(const bpftrace::ScriptSource& source, const std::vector<std::string>& served,
                      Options options);

  // Starts bpftrace again on the same copy, once the one before has ended, within
  // `attachTimeout` (Start's when none is given); the new one is the current child from then on,
  // with a generation of its own. Fails, leaving things as they were, when bpftrace cannot be
  // started or does not report in time, or after Stop.
  errors::Error Restart(std::optional<std::chrono::milliseconds> attachTimeout = std::nullopt);

  // Ends the child, and the one being started (see bpftrace::Process::End); no Restart starts
  // another.
  void Stop();
  // The first step of Stop, without waiting (see bpftrace::Process::Terminate).
  void Terminate();
  // Ends the current child quietly (its end is not reported, see bpftrace::Process::End), within
  // one grace, and leaves the rest as it was: Restart starts the next one. Nothing after Stop.
  void EndCurrent();

  // The child that runs now, for one collection; none before Start succeeded.
  struct Running {
    std::shared_ptr<bpftrace::Process> process;
    bpftrace::Asking asking;
    uint64_t generation = 0;  // one per start: a new one counts afresh
  };
  std::optional<Running> Current() const;

  // The child as it runs; all empty before Start has started one.
  struct Stats {
    bool running = false;
    std::optional<pid_t> pid;  // while it runs
    std::optional<std::chrono::system_clock::time_point> startTime;
    std::optional<std::chrono::system_clock::time_point> attachTime;
    uint64_t readBytes = 0;  // of its output, in and between collections
    uint64_t readLines = 0;
    int64_t probesAttached = 0;  // without those left out
    int64_t probesSkipped = 0;
  };
  Stats Figures() const;
  // How many of the script's probes the current child left out (Figures' probesSkipped, cheaply).
  int64_t ProbesSkipped() const;
  // What the current child said on its standard error that an account of it needs; apart from
  // Figures, which a scrape reads, so that no scrape copies them.
  struct Said {
    std::vector<std::string> skippedProbes;  // the first of them by name
    std::vector<std::string> lastErrors;     // oldest first
  };
  Said Diagnosis() const;

  // The version bpftrace reported to Start ("0.17.0"); "unknown" when it could not be told.
  const std::string& Version() const { return version_; }

 private:
  bpftrace::ChildHost& host() const;
  // Starts `process` on the copy and chooses how it is asked; on failure the process has ended.
  errors::Result<bpftrace::Asking> startProcess(bpftrace::Process& process,
                                                std::chrono::milliseconds attachTimeout);

  Options options_;
  std::string version_ = "unknown";                         // set by Start, then only read
  std::string scriptName_;                                  // for the log
  std::shared_ptr<const bpftrace::PreparedScript> script_;  // set by Start, then only read

  // The running child, and the one being started, which Stop and Terminate reach too.
  mutable sync::Mutex childMu_;
  std::shared_ptr<bpftrace::Process> process_ KESTRIX_GUARDED_BY(childMu_);
  bpftrace::Asking asking_ KESTRIX_GUARDED_BY(childMu_);
  uint64_t generation_ KESTRIX_GUARDED_BY(childMu_) = 0;
  bpftrace::Process* starting_ KESTRIX_GUARDED_BY(childMu_) = nullptr;
  bool stopped_ KESTRIX_GUARDED_BY(childMu_) = false;
};

}  // namespace kestrix::metrics
