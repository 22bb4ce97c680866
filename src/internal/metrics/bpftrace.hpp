// `Kestrix`, the bpftrace collector of one script: on every gathering it asks bpftrace for the
// variables it serves, reads the dump in its answer and turns each defined variable into
// counter, gauge, histogram or summary samples, together with a gauge of the attached probes and
// a counter of the events bpftrace reported lost. It is made of three parts, each with what it
// guards: the child (ScriptChild: the copy of the script, the process, how it is asked), the
// reader of an answer (bpftrace::DumpReader) and the mapping of variables to samples
// (VariableExport).
//
//   metrics::Kestrix kestrix;            // the entry owns it for the whole run
//   collectors.Register(kestrix);        // in the exporter Registry
//   if (errors::Error err = kestrix.Initialize("/usr/bin/bpftrace", "/opt/tcp.bt",
//                                              "hits:countermap")) ...;
//   // from then on every gathering of the exporter Registry calls kestrix.Collect(sink)
//
// Collect is safe from several threads: collections are serialised by a lock held for the whole
// collection, so one collection's asking and lines never mix with another's. A collection waits
// at most kLineWait for the whole of bpftrace's answer. Initialize runs once, during set-up,
// before any collection. AddLostEvents is safe from any thread at any time, and so are the
// figures kestrix serves about itself (Bpftrace, BpftraceVersion, Keys), which never wait for a
// collection under way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/exporter/metric.hpp"
#include "internal/metrics/export.hpp"
#include "internal/metrics/metrics.hpp"
#include "internal/metrics/script_child.hpp"
#include "pkg/bpftrace/dump_marks.hpp"
#include "pkg/bpftrace/dump_reader.hpp"
#include "pkg/bpftrace/output_drain.hpp"
#include "pkg/bpftrace/process.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/prom/collector.hpp"
#include "pkg/prom/desc.hpp"
#include "pkg/prom/gathering.hpp"
#include "pkg/sync/mutex.hpp"

namespace kestrix::metrics {

// How long a collection waits for bpftrace's answer, from its asking to the end of the dump,
// before it gives up and returns the samples built so far: a script that keeps printing must not
// hold a collection, and every scrape behind it, for ever.
inline constexpr std::chrono::milliseconds kLineWait{5000};

// The least an answer may stay quiet before its end until it is asked for again: well beyond
// the 100 ms after which bpftrace looks at a signal, and beyond its reading of a map of tens of
// thousands of keys before it prints it.
inline constexpr std::chrono::milliseconds kMinQuiet{500};

class Kestrix : public exporter::Metric {
 public:
  explicit Kestrix(std::chrono::milliseconds lineWait = kLineWait,
                   std::chrono::milliseconds minQuiet = kMinQuiet);
  ~Kestrix() override;
  Kestrix(const Kestrix&) = delete;
  Kestrix& operator=(const Kestrix&) = delete;

  // Reads the script, starts its child (see ScriptChild::Start), then derives the names and
  // resolves the variable definitions (those read from the script, with "auto", logged once,
  // and the configuration's `metrics` entries), logging at warning level each that the script
  // contradicts (Definitions::warnings). The collector's state is set only when all of it
  // succeeds; a bpftrace started by a failed call has ended when it returns. `exited` learns how
  // bpftrace ended on its own, on a thread of its own: it must neither restart nor stop the
  // collector from there. A bpftrace that does not report its probes within `attachTimeout` is
  // taken for hung. Stop (or Terminate), from another thread, cuts the wait short. `host` makes the
  // child (ScriptChild::Options::host).
  errors::Error Initialize(
      const std::string& bpftracePath, const std::string& scriptPath, const std::string& varDefs,
      std::span<const config::MetricSetting> settings = {}, bpftrace::ExitHook exited = {},
      std::chrono::milliseconds attachTimeout = bpftrace::kDefaultAttachTimeout,
      bpftrace::ChildHost* host = nullptr);

  // See ScriptChild::Restart; collections read the new child from then on, and its histograms'
  // bounds start afresh.
  errors::Error Restart(std::optional<std::chrono::milliseconds> attachTimeout = std::nullopt) {
    return child_.Restart(attachTimeout);
  }

  // Ends the child (see ScriptChild::Stop); a collection that waits for an answer then ends.
  void Stop() { child_.Stop(); }
  // See ScriptChild::Terminate.
  void Terminate() { child_.Terminate(); }
  // See ScriptChild::EndCurrent.
  void EndChild() { child_.EndCurrent(); }
  // Stop, once the collection under way (if any) has read its answer: for a collector that no
  // new collection reaches, whose last scrapes must still be served whole.
  void StopWhenIdle();

  // How a collection went: from its asking to the end of its answer, and whether it read the
  // whole dump rather than stopping short (the line wait or the scrape's deadline ran out, a
  // line could not be decoded, bpftrace is gone or was never started).
  struct CollectionOutcome {
    std::chrono::nanoseconds duration{0};
    bool complete = false;
  };

  // One collection: the probes gauge, the asking, then the answer's lines until the collection
  // ends (see ReadAnswer), then the lost-events counter with what the answer reported.
  // Counters, histograms and summaries carry the time bpftrace attached its probes as their
  // start (prom::Sink::SetCreated).
  void Collect(prom::Sink& sink) override;

  // Collect in two steps, so that several collectors' bpftrace answer at the same time: Begin
  // takes the collection's lock, emits the probes gauge and asks bpftrace; End reads the answer
  // into the same sink, releases the lock and says how the collection went. Every Begin is
  // followed by its End on the same thread; collectors begun together end in the order they
  // began.
  void BeginCollect(prom::Sink& sink) KESTRIX_ACQUIRE(collectMu_);
  CollectionOutcome EndCollect(prom::Sink& sink) KESTRIX_RELEASE(collectMu_);

  // Sends the probes and lost-events descriptors and every definition's descriptor, once
  // initialised.
  void Describe(const prom::DescSink& sink) const;

  // Where a collection reads bpftrace's answer from: the next line, waiting at most `wait`.
  using LineSource = std::function<bpftrace::LineRead(std::chrono::milliseconds wait)>;

  // How a collection asks bpftrace for its dump once more, when the answer went quiet before it
  // ended: `ask` asks again; `bytesRead` counts what bpftrace has written so far, so that a long
  // line still coming in is not taken for silence. bpftrace 0.17 to 0.21 give up a whole
  // signalled dump at the first map whose entry goes between the reading of its key and of its
  // value (a map the script deletes from, as most latency tools do, on a busy host): nothing more
  // comes, not even the end.
  struct AskAgain {
    std::function<void()> ask;
    std::function<uint64_t()> bytesRead;
  };

  // Sets the script name, the definitions and the marks of a dump as Initialize does, without
  // starting bpftrace, so that tests and fuzzing can hand ReadAnswer the lines; Collect still
  // skips for want of a child. `scriptText` is the script the definitions "auto" reads. Fails,
  // and changes nothing, on definitions that do not parse.
  errors::Error UseDefinitions(const std::string& scriptPath, const std::string& varDefs,
                               const bpftrace::DumpMarks& marks = {},
                               std::string_view scriptText = {},
                               std::span<const config::MetricSetting> settings = {});

  // What a collection does after its asking, with the lines taken from `next`: reads one answer
  // (see bpftrace::DumpReader) and exports the defined variables in it, each once, with its last
  // value in the dump; counts lost events, and logs what the script prints and reports.
  // Variables the dump does not hold are simply empty. It ends with the dump, when a line cannot
  // be decoded, when the source ends, or when the line wait has passed since it began (then
  // with a warning naming the variables not seen). Needs the definitions (of Initialize or
  // UseDefinitions); does nothing without. A sink with a deadline (prom::Sink::GatherDeadline)
  // ends it by then. With `again`, an answer that goes quiet before its end is asked for once
  // more; without, the wait for it lasts to the end of the line wait.
  CollectionOutcome ReadAnswer(prom::Sink& sink, const LineSource& next,
                               const AskAgain& again = {});

  // Counts events bpftrace reported lost in a line read outside a collection.
  void AddLostEvents(uint64_t events) { lostEvents_.fetch_add(events, std::memory_order_relaxed); }
  // The events bpftrace reported lost so far.
  uint64_t LostEvents() const { return lostEvents_.load(std::memory_order_relaxed); }

  // The script name derived by Initialize; empty before.
  const std::string& scriptName() const { return scriptName_; }

  // The bpftrace child as the collector runs it; all empty before Initialize has started one.
  using BpftraceStats = ScriptChild::Stats;
  BpftraceStats Bpftrace() const { return child_.Figures(); }
  // How many of the script's probes its current child left out.
  int64_t ProbesSkipped() const { return child_.ProbesSkipped(); }
  // The probes its current child left out by name, and its last error lines.
  ScriptChild::Said Diagnosis() const { return child_.Diagnosis(); }

  // The version bpftrace reported to Initialize ("0.17.0"); "unknown" when it could not be told
  // or before.
  const std::string& BpftraceVersion() const { return child_.Version(); }

  // The variables it serves, by name (see VariableExport::ServedVariables); empty before
  // Initialize. Set once, before the collector serves: safe from any thread.
  std::vector<VariableExport::Served> Variables() const { return export_.ServedVariables(); }

  // See VariableExport::Profile.
  std::optional<VariableExport::ProfileSnapshot> Profile(std::string_view name) const {
    return export_.Profile(name);
  }

  // See VariableExport.
  using KeyCounts = VariableExport::KeyCounts;
  std::vector<KeyCounts> Keys() const { return export_.Keys(); }
  void NoteMerged(const prom::MergedSeries& merged) { export_.NoteMerged(merged); }

 private:
  // A collection begun and not yet ended.
  struct Pending {
    explicit Pending(prom::Sink& s) : sink(s) {}
    prom::Sink& sink;
    std::optional<ScriptChild::Running> child;               // the child it asked
    std::optional<bpftrace::OutputDrain::Listening> answer;  // when it did ask
    std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
  };

  // Sets the definitions and a reader for dumps that show as `marks`.
  void setDefinitions(std::string script, VarDefs vars, const bpftrace::DumpMarks& marks)
      KESTRIX_REQUIRES(collectMu_);
  // The reader for dumps that show as `marks`: remade when a child asked another way has them
  // show otherwise.
  bpftrace::DumpReader& readerFor(const bpftrace::DumpMarks& marks) KESTRIX_REQUIRES(collectMu_);
  // Reads and exports one answer, begun at `begun`, from the child of `generation`; the caller
  // has checked the definitions.
  CollectionOutcome readAnswer(prom::Sink& sink, std::chrono::steady_clock::time_point begun,
                               uint64_t generation, const LineSource& next, const AskAgain& again)
      KESTRIX_REQUIRES(collectMu_);
  // How long an answer may stay quiet before its end until it is asked for again: as long as
  // the last whole dump took, and never less than minQuiet_.
  std::chrono::milliseconds quietLimit() const KESTRIX_REQUIRES(collectMu_);
  // Does what one line of the answer asks for.
  void handleLine(const bpftrace::AnswerLine& line, std::string_view text)
      KESTRIX_REQUIRES(collectMu_);
  // Logs an error or a warning of the script's own, a few a minute at most.
  void logScriptMessage(const bpftrace::AnswerLine& line) KESTRIX_REQUIRES(collectMu_);
  // Names the variables not seen when a collection stopped waiting: at the line wait, or at the
  // scrape's own deadline.
  void warnUnseen(const bpftrace::DumpReader& reader, bool scrapeDeadline) const
      KESTRIX_REQUIRES(collectMu_);

  const std::chrono::milliseconds lineWait_;
  const std::chrono::milliseconds minQuiet_;

  // Counted from any thread: collections, and the reader of the lines between them (which
  // the child's process runs, so the counter must outlive it).
  std::atomic<uint64_t> lostEvents_{0};
  // The child; safe from any thread on its own.
  ScriptChild child_;

  // Held for a whole collection, on purpose across the sink's calls and the wait for bpftrace's
  // answer: one collection's asking and lines must never mix with another's.
  sync::Mutex collectMu_;
  // Set together by a successful Initialize (or UseDefinitions), then only read.
  std::string scriptName_;
  std::optional<prom::Desc> numProbesDesc_;
  std::optional<prom::Desc> lostEventsDesc_;
  // The mapping of variables to samples: its collection steps run under collectMu_; its figures
  // are safe from any thread on their own.
  VariableExport export_;
  std::unique_ptr<bpftrace::DumpReader> reader_ KESTRIX_GUARDED_BY(collectMu_);
  bpftrace::DumpMarks readerMarks_ KESTRIX_GUARDED_BY(collectMu_);
  std::optional<Pending> pending_ KESTRIX_GUARDED_BY(collectMu_);
  // How long the last whole dump took, from the asking to its end; zero before the first.
  std::chrono::nanoseconds lastDump_ KESTRIX_GUARDED_BY(collectMu_){0};
  bool askedAgainLogged_ KESTRIX_GUARDED_BY(collectMu_) = false;
  // The script's own messages logged in the current minute, and those held back.
  std::chrono::steady_clock::time_point messagesSince_ KESTRIX_GUARDED_BY(collectMu_);
  int messagesLogged_ KESTRIX_GUARDED_BY(collectMu_) = 0;
  uint64_t messagesHeldBack_ KESTRIX_GUARDED_BY(collectMu_) = 0;
};

}  // namespace kestrix::metrics
