// `Scripts`: the bpftrace scripts the exporter serves, each run by a bpftrace collector of its
// own (Kestrix) and gathered together in one reply; a child that ended restarted with backoff;
// and a new configuration applied without a gap in the metrics.
//
//   metrics::Scripts scripts;
//   scripts.OnExit([](const std::string& script, const bpftrace::ChildExit& exit, size_t all) {
//     ...                                   // the entry decides what a child's end means
//   });
//   collectors.Register(scripts);
//   if (errors::Error err = scripts.Start(bpftracePath, resolved.scripts)) ...;   // set-up
//   scripts.RestartLater("runqlat");       // what the entry does with an ended child of several
//   if (errors::Error err = scripts.Apply(bpftracePath, reloaded.scripts)) ...;  // a reload
//   scripts.Cancel();                       // the stop's first step: nothing more starts
//   scripts.Stop();
//
// A gathering signals every child before it reads any, so that they answer at the same time. A
// child marked down (RestartLater) is left out of the reply until it runs again; a restart waits
// 1 s, then twice as long after every failure in a row, up to a minute.
//
// Apply starts what changed (a new script, or one whose file or settings changed: its new
// child first, and it must report its probes within the attach timeout), then swaps the set in
// one step and stops what went; a script that did not change keeps its child. Children are
// started on the set's own thread (or, by Start, on the thread that calls it), which lives as
// long as they do: a child dies with the thread that started it. A failed application keeps
// nothing of what it tried.
//
// Cancel, from the stop's first step, cuts short what the set's thread is doing (the children it
// is starting are ended, an Apply under way fails) while the set goes on serving; Stop then ends
// every child within one grace.
//
// A script with a ceiling on the CPU (its `max_cpu`) is watched on a thread of the set's own: about
// once a second the run time of its child's BPF programs is read (ReadBpfWith), and a child whose
// programs took more than its share of one CPU over the last whole window (kCeilingWindow, see
// CpuWindow) is ended, marked down with the reason ("over its CPU ceiling: 7.4% > 2%"), counted
// in kestrix_bpftrace_ceiling_stops_total{script} and started again after its backoff, as a child
// that ended; the others go on serving. The kernel counts run times only while asked to: the set
// holds its statistics on (EnableStatsWith) while any of its scripts has a ceiling.
//
// Collect, Apply, RestartLater, Cancel and the readers of the set are safe from any thread; Start
// and Stop run on the thread that owns the set, and so do the setters that come before Start.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/resolve.hpp"
#include "internal/exporter/metric.hpp"
#include "internal/metrics/bpftrace.hpp"
#include "internal/metrics/cpu_window.hpp"
#include "pkg/bpfstats/process_bpf.hpp"
#include "pkg/bpftrace/child_host.hpp"
#include "pkg/bpftrace/process.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/prom/collector.hpp"
#include "pkg/prom/desc.hpp"
#include "pkg/sync/cond_var.hpp"
#include "pkg/sync/mutex.hpp"
#include "pkg/sync/shared_mutex.hpp"

namespace kestrix::metrics {

// How one script fares, for the readiness answer.
struct ScriptReadiness {
  std::string name{};
  bool up = false;  // its child runs, has reported its probes, and is not marked down
  int64_t probesAttached = 0;
  int64_t probesSkipped = 0;
  std::vector<std::string> skippedProbes{};  // the first of them by name
  int64_t restarts = 0;                      // starts after its child ended
  std::string lastError{};                   // why it was last down or failed; empty when never

  // Up with every probe attached.
  bool Ready() const { return up && probesSkipped == 0; }
};

class Scripts : public exporter::Metric {
 public:
  // How a child ended on its own: its script's name, how it ended, and how many scripts the set
  // runs. Called on a thread of the child's; it must not wait for the set.
  using ExitPolicy = std::function<void(const std::string& script, const bpftrace::ChildExit& exit,
                                        size_t scripts)>;

  // What the BPF programs and maps of a child cost, read by its pid, as bpfstats::ReadProcess
  // reads them. Called from any thread.
  using BpfReader =
      std::function<errors::Result<bpfstats::ProcessBpf>(pid_t, const bpfstats::ReadOptions&)>;
  // Turns the kernel's BPF run-time statistics on, for as long as what it returns lives; fails,
  // saying why, where the kernel refuses.
  using StatsSwitch = std::function<errors::Result<std::shared_ptr<void>>()>;

  explicit Scripts(std::chrono::milliseconds lineWait = kLineWait);
  // Stops, as Stop does.
  ~Scripts() override;
  Scripts(const Scripts&) = delete;
  Scripts& operator=(const Scripts&) = delete;

  // Sets what a child's end means; before Start.
  void OnExit(ExitPolicy policy) { policy_ = std::move(policy); }
  // Has `host` (which outlives the set) make every child from then on; before Start.
  void HostChildrenWith(bpftrace::ChildHost& host) { host_ = &host; }
  // Sets how what a child's programs cost is read (by default bpfstats::ReadProcess of the
  // child), for the ceilings and for whoever asks ReadBpf; before Start.
  void ReadBpfWith(BpfReader reader) { readBpf_ = std::move(reader); }
  // What child `pid`'s BPF programs and maps cost, read as ReadBpfWith set.
  errors::Result<bpfstats::ProcessBpf> ReadBpf(pid_t pid,
                                               const bpfstats::ReadOptions& options = {}) const {
    return readBpf_(pid, options);
  }
  // Sets how the statistics that the ceilings read are turned on (by default
  // bpfstats::StatsEnabler); before Start.
  void EnableStatsWith(StatsSwitch enable) { enableStats_ = std::move(enable); }

  // Starts a child for each script, in order, on the calling thread, which must live as long as
  // they do; each must report its probes within `attachTimeout`, and so must every child the
  // set starts later, until an Apply gives another bound. Fails at the first that fails
  // ("<script>: <why>" when there are several; the collector's own error when there is one),
  // with the children started so far ended.
  errors::Error Start(const std::string& bpftracePath,
                      const std::vector<config::ScriptSettings>& scripts,
                      std::chrono::milliseconds attachTimeout = bpftrace::kDefaultAttachTimeout);

  // Applies a new set of scripts (see above), whose new children must report their probes within
  // `attachTimeout`; fails, with the set as it was, when a script that changed cannot be
  // started, and "the exporter is stopping" after Cancel. Waits for the set's own thread to do
  // it.
  errors::Error Apply(const std::string& bpftracePath,
                      const std::vector<config::ScriptSettings>& scripts,
                      std::chrono::milliseconds attachTimeout = bpftrace::kDefaultAttachTimeout);

  // Marks the child of `script` down, for the reason `why` ("exit status 1: ..."), and has it
  // started again after its backoff.
  void RestartLater(const std::string& script, const std::string& why);

  // Adds a collector made and set up elsewhere (one whose definitions UseDefinitions set, in
  // tests), up, under its script's name. Before Start.
  void Add(std::shared_ptr<Kestrix> collector);

  // Starts nothing more: a start under way on the set's thread is cut short (its child ended)
  // and fails, and so does every later Apply; the children that serve go on serving. Does not
  // wait.
  void Cancel();

  // Cancel, then ends the set's thread and every child, all within one grace (see
  // bpftrace::kEndGrace) however many there are.
  void Stop();

  // Every running child's collection, in one gathering; with several scripts each script's
  // samples are a part of the gathering (prom::Sink::SetPart), named after the script. After
  // them, once ServeScrapeFigures has been called, how each script's collection went:
  // kestrix_scrape_duration_seconds and kestrix_scrape_success, labelled by script, outside
  // every part (a script left out of the reply has success 0).
  void Collect(prom::Sink& sink) override;

  // Has every collection also give the figures of each script's collection (above): kestrix's
  // own metrics, which the operator turns on. Safe from any thread.
  void ServeScrapeFigures() { scrapeFigures_.store(true, std::memory_order_relaxed); }
  // Hands each collector the series a gathering merged in its maps, and warns of a script whose
  // samples were left out (at most once a minute per script).
  void Gathered(const prom::Gathering& gathering) override;

  // What the set runs, for kestrix's own metrics: each collector, with whether it is up (not
  // marked down). Does not wait for a collection.
  struct Member {
    std::shared_ptr<const Kestrix> collector;
    bool down = false;
  };
  std::vector<Member> Members() const;

  // Whether each script serves, in the order of their names. Does not wait for a collection.
  std::vector<ScriptReadiness> Readiness() const;

  // How many scripts the set runs.
  size_t Size() const;

  // The version of bpftrace, as the first child's start told it; "unknown" before.
  std::string BpftraceVersion() const;

 private:
  struct Child {
    config::ScriptSettings settings;
    std::string name;  // the script's name, its metrics' prefix
    std::string text;  // the script's text when its child started: a changed file is a change
    std::shared_ptr<Kestrix> collector;
    bool down = false;
    int64_t restarts = 0;
    std::string lastError{};
    std::chrono::milliseconds backoff{0};
    std::chrono::steady_clock::time_point restartAt{};
    std::chrono::steady_clock::time_point startedAt;
    int64_t ceilingStops = 0;  // its children ended for taking more CPU than its ceiling
  };
  // What the ceilings' thread knows of a script's child: its window, while the same child runs.
  struct Watched {
    pid_t pid = 0;
    CpuWindow window{};
    bool readFailed = false;  // logged once per child
  };
  // A child that has just started, with the first backoff for its first failure.
  static Child Started(config::ScriptSettings settings, std::string name, std::string text,
                       std::shared_ptr<Kestrix> collector);
  // A request for the set's thread: apply `scripts`, and say how it went.
  struct ApplyJob {
    std::string bpftracePath;
    std::vector<config::ScriptSettings> scripts;
    std::chrono::milliseconds attachTimeout;
    bool done = false;
    errors::Error result;
  };

  // Makes and starts the collector of one script on the calling thread, where Cancel reaches
  // it.
  errors::Result<std::shared_ptr<Kestrix>> startCollector(const std::string& bpftracePath,
                                                          const config::ScriptSettings& script,
                                                          std::chrono::milliseconds attachTimeout);
  // Marks `collector` as the one being started, so that Cancel reaches it; false after Cancel.
  bool beginStart(const std::shared_ptr<Kestrix>& collector);
  void endStart();
  bool cancelled();
  // The set's thread: restarts due children and applies new sets, until Stop.
  void run();
  errors::Error apply(const ApplyJob& job);
  void restartDue();
  // Makes `next` the set, and hands the policy the ends of its children that came before they
  // joined it.
  void join(std::vector<Child> next, std::chrono::milliseconds attachTimeout);
  // Forgets the ends, held for join, of collectors that will never join: those of a failed start
  // or application, and those already gone.
  void forgetEarly(const std::vector<std::shared_ptr<Kestrix>>& failed);
  // Whether `collector` belongs to the set.
  bool holds(const Kestrix* collector) const KESTRIX_REQUIRES_SHARED(setMu_);
  // A script as one gathering collects it.
  struct Collected {
    std::string name;
    std::shared_ptr<Kestrix> collector;
    bool down = false;     // left out of the reply until it runs again
    bool ceiling = false;  // it has a CPU ceiling
    int64_t ceilingStops = 0;
    Kestrix::CollectionOutcome outcome{};
  };
  void collectAll(prom::Sink& sink) KESTRIX_NO_THREAD_SAFETY_ANALYSIS;
  // Asks every child that runs, in the order of the scripts' names, each collector's lock taken
  // (BeginCollect); `parts` says whether each script is a part of the gathering.
  std::vector<Collected> askAll(prom::Sink& sink, bool& parts) KESTRIX_NO_THREAD_SAFETY_ANALYSIS;
  // What is served of every script besides its variables: its probes left out, its ceiling's
  // stops, and how its collection went.
  void emitFigures(prom::Sink& sink, const std::vector<Collected>& scripts, bool parts) const;
  // Holds the kernel's run-time statistics on while a script of `children` has a ceiling, and
  // lets them go when none has.
  void holdStats(const std::vector<Child>& children);
  // The ceilings' thread: a sample of every watched script about once a second, until Stop.
  void watchCeilings();
  void sampleCeilings(std::map<std::string, Watched>& watched);
  // Ends the child of `collector`, over its ceiling by `share` of one CPU, and has it started
  // again after its backoff.
  void stopOverCeiling(const std::string& name, const std::shared_ptr<Kestrix>& collector,
                       double share, const config::CpuCeiling& ceiling);
  void warnLeftOut(const prom::FailedPart& failed);

  const std::chrono::milliseconds lineWait_;
  ExitPolicy policy_;
  bpftrace::ChildHost* host_ = nullptr;  // who makes the children; this process when none

  mutable sync::SharedMutex setMu_;  // shared by collections, exclusive to change the set
  std::vector<Child> children_ KESTRIX_GUARDED_BY(setMu_);
  // The bound on the wait for a probe report of the children the set restarts.
  std::chrono::milliseconds attachTimeout_ KESTRIX_GUARDED_BY(setMu_){
      bpftrace::kDefaultAttachTimeout};
  // Ends of children that had not joined the set yet.
  std::vector<std::pair<std::weak_ptr<Kestrix>, bpftrace::ChildExit>> early_
      KESTRIX_GUARDED_BY(setMu_);

  sync::Mutex workMu_;  // what the set's thread is asked to do
  sync::CondVar work_;
  ApplyJob* job_ KESTRIX_GUARDED_BY(workMu_) = nullptr;
  bool restartDue_ KESTRIX_GUARDED_BY(workMu_) = false;
  bool stopping_ KESTRIX_GUARDED_BY(workMu_) = false;
  // The collector the set's thread (or Start) is starting, for Cancel.
  std::shared_ptr<Kestrix> starting_ KESTRIX_GUARDED_BY(workMu_);
  std::thread thread_;  // started by Start, joined by Stop

  BpfReader readBpf_;
  StatsSwitch enableStats_;
  // The statistics held on for the ceilings; touched only by join, which Start and then the
  // set's thread call, one after the other.
  std::shared_ptr<void> ceilingStats_;
  sync::Mutex ceilingMu_;
  sync::CondVar ceilingWake_;
  bool ceilingStop_ KESTRIX_GUARDED_BY(ceilingMu_) = false;
  std::thread ceilingThread_;  // started by Start, joined by Stop

  std::atomic<bool> scrapeFigures_{false};
  const prom::Desc scrapeDuration_;
  const prom::Desc scrapeSuccess_;
  const prom::Desc probesSkipped_;
  const prom::Desc ceilingStops_;

  sync::Mutex leftOutMu_;
  // When each script's being left out was last logged.
  std::map<std::string, std::chrono::steady_clock::time_point> leftOutLogged_
      KESTRIX_GUARDED_BY(leftOutMu_);
};

}  // namespace kestrix::metrics
