// `Kestrix`, the bpftrace collector: on every gathering it asks bpftrace to print its variables
// (SIGUSR1), reads the dump in its answer and turns each defined variable into counter, gauge,
// histogram or summary samples, together with a gauge of the attached probes and a counter of
// the events bpftrace reported lost.
//
//   metrics::Kestrix kestrix;            // the entry owns it for the whole run
//   collectors.Register(kestrix);        // in the exporter Registry
//   if (errors::Error err = kestrix.Initialize("/usr/bin/bpftrace", "/opt/tcp.bt",
//                                              "hits:countermap")) ...;
//   // from then on every gathering of the exporter Registry calls kestrix.Collect(sink)
//
// Collect is safe from several threads: collections are serialised by a lock held for the whole
// collection, so one collection's signal and lines never mix with another's. A collection
// waits at most kLineWait for the whole of bpftrace's answer. Initialize runs once, during
// set-up, before any collection. AddLostEvents is safe from any thread at any time, and so are
// the figures kestrix serves about itself (CollectionFor, Bpftrace, BpftraceVersion), which
// never wait for a collection under way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/exporter/metric.hpp"
#include "internal/metrics/metrics.hpp"
#include "pkg/bpftrace/dump_marks.hpp"
#include "pkg/bpftrace/dump_reader.hpp"
#include "pkg/bpftrace/prepared_script.hpp"
#include "pkg/bpftrace/process.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/prom/collector.hpp"
#include "pkg/prom/desc.hpp"
#include "pkg/prom/gathering.hpp"
#include "pkg/resolve/cgroup_resolver.hpp"
#include "pkg/resolve/user_names.hpp"
#include "pkg/sync/mutex.hpp"

namespace kestrix::metrics {

// How long a collection waits for bpftrace's answer, from its signal to the end of the dump,
// before it gives up and returns the samples built so far. bpftrace prints all its maps at once
// when signalled; a script that keeps printing must not hold a collection, and every scrape
// behind it, for ever.
inline constexpr std::chrono::milliseconds kLineWait{5000};

// The least an answer may stay quiet before its end until it is asked for again (see AskAgain):
// well beyond the 100 ms after which bpftrace looks at a signal even without the wake probe, and
// beyond its reading of a map of tens of thousands of keys before it prints it.
inline constexpr std::chrono::milliseconds kMinQuiet{500};

class Kestrix : public exporter::Metric {
 public:
  explicit Kestrix(std::chrono::milliseconds lineWait = kLineWait,
                   std::chrono::milliseconds minQuiet = kMinQuiet);
  ~Kestrix() override;
  Kestrix(const Kestrix&) = delete;
  Kestrix& operator=(const Kestrix&) = delete;

  // Asks bpftrace its version, reads the script, writes the copy of it that bpftrace runs (see
  // bpftrace::PreparedScript), starts bpftrace on it and waits for its probe report, then
  // derives the names and resolves the variable definitions (those read from the script, with
  // "auto", logged once, and the configuration's `metrics` entries). The collector's state is set
  // only when all of it succeeds; a bpftrace started by a failed call has ended when it returns.
  // `exited` learns how bpftrace ended on its own (see bpftrace::Process::Start), on a thread of
  // its own: it must neither restart nor stop the collector from there. A bpftrace that does not
  // report its probes within `attachTimeout` is taken for hung: the call fails and ends it. Stop
  // (or Terminate), from another thread, cuts the wait short.
  errors::Error Initialize(
      const std::string& bpftracePath, const std::string& scriptPath, const std::string& varDefs,
      std::span<const config::MetricSetting> settings = {}, bpftrace::ExitHook exited = {},
      std::chrono::milliseconds attachTimeout = bpftrace::kDefaultAttachTimeout);

  // Starts bpftrace again on the same copy of the script, once the one before has ended, and
  // waits for its probe report, within `attachTimeout` (Initialize's when none is given); the
  // collector serves the new one from then on (histograms' bounds start afresh with it). Fails,
  // leaving things as they were, when bpftrace cannot be started or does not report in time, or
  // after Stop. Not safe from several threads at once; safe beside collections.
  errors::Error Restart(std::optional<std::chrono::milliseconds> attachTimeout = std::nullopt);

  // Ends every bpftrace the collector started or is starting (see bpftrace::Process::End); a
  // collection that waits for an answer then ends, a start under way fails, and no Restart
  // starts another. Safe from any thread, while collections run.
  void Stop();

  // The first step of Stop, without waiting (see bpftrace::Process::Terminate): the children
  // of several collectors that are terminated first and stopped after end in one grace. Safe
  // from any thread.
  void Terminate();

  // Stop, once the collection under way (if any) has read its answer: for a collector that no
  // new collection reaches, whose last scrapes must still be served whole.
  void StopWhenIdle();

  // One collection: the probes gauge, SIGUSR1, then the answer's lines until the collection
  // ends (see ReadAnswer), then the lost-events counter with what the answer reported.
  // Counters, histograms and summaries carry the time bpftrace attached its probes as their
  // start (prom::Sink::SetCreated).
  void Collect(prom::Sink& sink) override;

  // Collect in two steps, so that several collectors' bpftrace answer at the same time: Begin
  // takes the collection's lock, emits the probes gauge and signals bpftrace; End reads the
  // answer into the same sink and releases the lock. Every Begin is followed by its End on the
  // same thread; collectors begun together end in the order they began.
  void BeginCollect(prom::Sink& sink) KESTRIX_ACQUIRE(mutex_);
  void EndCollect(prom::Sink& sink) KESTRIX_RELEASE(mutex_);

  // Sends the probes and lost-events descriptors and every definition's descriptor, once
  // initialised.
  void Describe(const prom::DescSink& sink) const;

  // Where a collection reads bpftrace's answer from: the next line, waiting at most `wait`.
  using LineSource = std::function<bpftrace::LineRead(std::chrono::milliseconds wait)>;

  // How a collection asks bpftrace for its dump once more, when the answer went quiet before it
  // ended: `ask` signals again; `bytesRead` counts what bpftrace has written so far, so that a
  // long line still coming in is not taken for silence. bpftrace 0.17 to 0.21 give up the whole
  // dump at the first map whose entry goes between the reading of its key and of its value (a map
  // the script deletes from, as most latency tools do, on a busy host): nothing more comes, not
  // even the end.
  struct AskAgain {
    std::function<void()> ask;
    std::function<uint64_t()> bytesRead;
  };

  // Sets the script name, the definitions and the marks of a dump as Initialize does, without
  // starting bpftrace, so that tests and fuzzing can hand ReadAnswer the lines; Collect still
  // skips for want of a process. `scriptText` is the script the definitions "auto" reads. Fails,
  // and changes nothing, on definitions that do not parse.
  errors::Error UseDefinitions(const std::string& scriptPath, const std::string& varDefs,
                               const bpftrace::DumpMarks& marks = {},
                               std::string_view scriptText = {},
                               std::span<const config::MetricSetting> settings = {});

  // What a collection does after its signal, with the lines taken from `next`: reads one dump
  // (see bpftrace::DumpReader) and exports the defined variables in it, each once, with its
  // last value in the dump; counts lost events, and logs what the script prints and reports.
  // Variables the dump does not hold are simply empty. It ends with the dump, when a line cannot
  // be decoded, when the source ends, or when the line wait has passed since it began (then
  // with a warning naming the variables not seen). Needs the definitions (of Initialize or
  // UseDefinitions); does nothing without. A sink with a deadline (prom::Sink::GatherDeadline)
  // ends it by then.
  // With `again`, an answer that goes quiet before its end is asked for once more (see AskAgain);
  // without, the wait for it lasts to the end of the line wait.
  void ReadAnswer(prom::Sink& sink, const LineSource& next, const AskAgain& again = {});

  // Counts events bpftrace reported lost in a line read outside a collection.
  void AddLostEvents(uint64_t events) { lostEvents_.fetch_add(events, std::memory_order_relaxed); }
  // The events bpftrace reported lost so far.
  uint64_t LostEvents() const { return lostEvents_.load(std::memory_order_relaxed); }

  // The script name derived by Initialize; empty before.
  const std::string& scriptName() const { return scriptName_; }

  // How a collection went: from its signal to the end of its answer, and whether it read the
  // whole dump rather than stopping short (the line wait or the scrape's deadline ran out, a
  // line could not be decoded, bpftrace is gone or was never started).
  struct CollectionOutcome {
    std::chrono::nanoseconds duration{0};
    bool complete = false;
  };
  // The outcome of the last collection (Collect or ReadAnswer), when it was made for `sink`:
  // a collector that runs after this one in the same gathering learns how this gathering's
  // collection went. None when another gathering's collection came last.
  std::optional<CollectionOutcome> CollectionFor(const prom::Sink& sink) const;

  // The bpftrace child as the collector runs it; all empty before Initialize has started one.
  struct BpftraceStats {
    bool running = false;
    std::optional<pid_t> pid;  // while it runs
    std::optional<std::chrono::system_clock::time_point> startTime;
    std::optional<std::chrono::system_clock::time_point> attachTime;
    uint64_t readBytes = 0;  // of its output, in and between collections
    uint64_t readLines = 0;
  };
  BpftraceStats Bpftrace() const;

  // The version bpftrace reported to Initialize ("0.17.0"); "unknown" when it could not be told
  // or before.
  const std::string& BpftraceVersion() const { return bpftraceVersion_; }

  // What became of the keys of a keyed map, over all collections so far.
  struct KeyCounts {
    std::string variable;  // without "@"
    bool bounded = false;  // it has a bound on series
    bool split = false;    // its key is split into labels
    uint64_t dropped = 0;  // series beyond the bound: summed into the overflow series, or left out
    uint64_t unsplit = 0;  // keys that could not be split without guessing, served whole
    uint64_t merged = 0;   // series merged into another of the same labels (NoteMerged)
  };
  // One entry per keyed map, by name; safe from any thread, never waits for a collection.
  std::vector<KeyCounts> Keys() const;

  // Counts the series of one of the collector's maps that a gathering merged, because their keys
  // gave one label set (see prom::Alike), and says so in the log once per map. Safe from any
  // thread; never waits for a collection.
  void NoteMerged(const prom::MergedSeries& merged);

  // Marks the collection made for `sink` as incomplete: its samples were left out of the reply.
  void MarkLeftOut(const prom::Sink& sink);

 private:
  // A defined variable, by its position in the list the dump reader was given.
  struct Wanted {
    std::string_view name;  // points into vars_
    const VarDef* def;
  };
  // What one collection keeps while it runs; indexed like wanted_.
  struct Collection {
    Collection(prom::Sink& s, size_t variables)
        : sink(s),
          deadline(s.GatherDeadline()),
          emitted(variables, nullptr),
          refused(variables),
          repaired(variables) {}
    prom::Sink& sink;
    prom::Sink::Deadline deadline;           // when the scraper stops waiting, if it said
    std::vector<const prom::Desc*> emitted;  // the descriptor its samples went under, if any
    std::vector<bool> refused;               // its refused sample has been logged
    std::vector<bool> repaired;              // its text was not valid UTF-8
    std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
    bool complete = false;  // the whole dump was read
  };

  // The probes bpftrace attached for the script, without the one the prepared copy adds.
  int64_t scriptProbes() const;
  struct Child;
  // Starts the process of `child` on its script, with the collector's hooks, where Stop can
  // reach it; fails at once after Stop.
  errors::Error startChild(Child& child, std::chrono::milliseconds attachTimeout);
  // Sets the definitions.
  void setDefinitions(std::string script, VarDefs vars, const bpftrace::DumpMarks& marks)
      KESTRIX_REQUIRES(mutex_);
  // A collection begun and not yet ended.
  struct Pending {
    Pending(prom::Sink& sink, size_t variables) : c(sink, variables) {}
    Collection c;
    std::optional<bpftrace::OutputDrain::Listening> answer;  // when bpftrace was signalled
  };
  // Asks `process` for a dump: SIGUSR1, and the call the wake probe traces. False, after an
  // error in the log, when the signal could not be sent.
  bool signal(bpftrace::Process& process);
  // Reads and exports one dump; the caller has checked vars_.
  void readAnswer(Collection& c, const LineSource& next, const AskAgain& again)
      KESTRIX_REQUIRES(mutex_);
  // How long an answer may stay quiet before its end until it is asked for again: as long as
  // the last whole dump took, and never less than minQuiet_.
  std::chrono::milliseconds quietLimit() const KESTRIX_REQUIRES(mutex_);
  // Does what one line of the answer asks for.
  void handleLine(Collection& c, const bpftrace::AnswerLine& line, std::string_view text)
      KESTRIX_REQUIRES(mutex_);
  // Exports the variables of one line of the dump.
  void exportLine(Collection& c, const bpftrace::AnswerLine& line) KESTRIX_REQUIRES(mutex_);
  // The definition that serves the variable wanted_[index] when bpftrace printed its values as
  // `kind`: its own, or for a variable read from the script and printed in another form, one
  // made for that form.
  const VarDef& definitionFor(uint32_t index, bpftrace::VarKind kind) KESTRIX_REQUIRES(mutex_);
  // The samples of one decoded value of the variable wanted_[index], defined by `def`.
  void emitNumber(Collection& c, uint32_t index, const VarDef& def, double value,
                  std::span<const std::string_view> labelValues);
  void emitHist(Collection& c, uint32_t index, const VarDef& def,
                std::span<const bpftrace::HistBucket> buckets,
                std::span<const std::string_view> labelValues) KESTRIX_REQUIRES(mutex_);
  void emitStats(Collection& c, uint32_t index, const VarDef& def, const bpftrace::VarValue& value,
                 std::span<const std::string_view> labelValues);
  // The samples of a keyed map whose key becomes configured labels, or whose series are bounded.
  void exportKeys(Collection& c, const bpftrace::AnswerLine& line, const bpftrace::Variable& var,
                  const VarDef& def) KESTRIX_REQUIRES(mutex_);
  // The label values of one key of the variable wanted_[index] (see KeyLabels), in labelViews_.
  void labelsOf(uint32_t index, const VarDef& def, std::string_view key) KESTRIX_REQUIRES(mutex_);
  // Gives each of labelViews_ that reads as the overflow series' label value one more
  // underscore in front, for a map with a bound on series.
  void keepOverflowApart() KESTRIX_REQUIRES(mutex_);
  // The name `decoder` gives the number `text`; `text` itself when it gives none.
  std::string decode(resolve::Decoder decoder, std::string_view text) KESTRIX_REQUIRES(mutex_);
  // Keeps the figures Keys() gives.
  void publishKeys() KESTRIX_REQUIRES(mutex_);
  // Adds to histogram_ every bound the variable wanted_[index] has shown before, and keeps the
  // new ones, so that no bucket series comes and goes between scrapes.
  void keepBounds(uint32_t index) KESTRIX_REQUIRES(mutex_);
  // Logs a sample the sink refused, once per variable and collection.
  void reportRefused(Collection& c, uint32_t index, const errors::Error& err);
  // Logs, once per variable, that bpftrace printed it in a form that cannot be served.
  void reportUnreadable(const bpftrace::Variable& var) KESTRIX_REQUIRES(mutex_);
  // Names the variables not seen when a collection stopped waiting: at the line wait, or at the
  // scrape's own deadline.
  void warnUnseen(bool scrapeDeadline) const KESTRIX_REQUIRES(mutex_);
  void warnRepaired(const Collection& c) const;
  // Says at debug which variables a whole dump held, when they are not those of the last one.
  void noteHeld() KESTRIX_REQUIRES(mutex_);
  // Keeps how the collection for `sink` went, for CollectionFor.
  void recordOutcome(const prom::Sink& sink, std::chrono::nanoseconds duration, bool complete);

  const std::chrono::milliseconds lineWait_;
  const std::chrono::milliseconds minQuiet_;

  // Held for a whole collection, on purpose across the sink's calls and the wait for bpftrace's
  // answer: one collection's signal and lines must never mix with another's.
  sync::Mutex mutex_;
  // Counted from any thread: collections, and the reader of the lines between them (which
  // the process below runs, so the counter must outlive it).
  std::atomic<uint64_t> lostEvents_{0};
  // Set together by a successful Initialize (or UseDefinitions), then only read.
  std::optional<prom::Desc> numProbesDesc_;
  std::optional<prom::Desc> lostEventsDesc_;
  // The bpftrace that runs, with the copy of the script it runs. Replaced (by Restart) only
  // under both the collection's lock and childMu_, so that a collection, or a reader of its
  // figures, holding either sees one child throughout.
  struct Child {
    std::shared_ptr<bpftrace::PreparedScript> script;  // shared by a child and its restart
    std::unique_ptr<bpftrace::Process> process;        // declared last: ended before the copy goes
  };
  mutable sync::Mutex childMu_;
  Child child_;
  bool stopped_ KESTRIX_GUARDED_BY(childMu_) = false;
  // Set by Initialize, then only read: how to start bpftrace again.
  std::string bpftracePath_;
  bpftrace::ExitHook exited_;
  std::optional<Pending> pending_ KESTRIX_GUARDED_BY(mutex_);
  std::string scriptName_;
  std::string bpftraceVersion_ = "unknown";  // set by Initialize, then only read
  std::optional<VarDefs> vars_;
  bpftrace::DumpMarks marks_;
  std::vector<Wanted> wanted_;  // the defined variables but the dump's last scalar
  // How long a start waits for bpftrace's probe report; set by Initialize.
  std::chrono::milliseconds attachTimeout_{bpftrace::kDefaultAttachTimeout};
  // The bpftrace that Initialize or Restart is starting, until its Start has returned: Stop
  // reaches it there. Owned by the starting call, which clears this before it lets go of it.
  bpftrace::Process* starting_ KESTRIX_GUARDED_BY(childMu_) = nullptr;

  // Indexed like wanted_: every upper bound a histogram has shown, ascending; whether the log
  // has said that the variable came in a form that cannot be served.
  std::vector<std::vector<double>> bounds_ KESTRIX_GUARDED_BY(mutex_);
  std::vector<bool> unreadableLogged_ KESTRIX_GUARDED_BY(mutex_);
  // The variables the last whole dump held, so that the log says when that changes.
  std::vector<bool> held_ KESTRIX_GUARDED_BY(mutex_);
  // What a keyed map with configured labels or a bound on series keeps across collections.
  struct KeyState {
    std::unordered_set<std::string, NameHash, std::equal_to<>> kept;  // the first keys
    uint64_t dropped = 0;
    uint64_t unsplit = 0;
    bool droppedLogged = false;
    bool unsplitLogged = false;
  };
  std::vector<KeyState> keyStates_ KESTRIX_GUARDED_BY(mutex_);  // indexed like wanted_
  // The decoders that look names up, made when a definition needs them.
  std::unique_ptr<resolve::CgroupResolver> cgroups_ KESTRIX_GUARDED_BY(mutex_);
  std::unique_ptr<resolve::UserNames> users_ KESTRIX_GUARDED_BY(mutex_);
  // Reused for every key: its fields, and the label values made of them.
  std::vector<std::string_view> parts_ KESTRIX_GUARDED_BY(mutex_);
  std::vector<std::string> labelText_ KESTRIX_GUARDED_BY(mutex_);
  std::vector<std::string_view> labelViews_ KESTRIX_GUARDED_BY(mutex_);
  std::shared_ptr<const resolve::Cgroup> heldCgroup_ KESTRIX_GUARDED_BY(mutex_);
  // Keys() under a lock of its own, so that reading it never waits for a collection.
  mutable sync::Mutex keysMu_;
  std::vector<KeyCounts> keyCounts_ KESTRIX_GUARDED_BY(keysMu_);
  // Indexed like wanted_: series merged so far, and whether the log has said so.
  std::vector<uint64_t> merged_ KESTRIX_GUARDED_BY(keysMu_);
  std::vector<bool> mergedLogged_ KESTRIX_GUARDED_BY(keysMu_);

  // Definitions made for variables read from the script that bpftrace printed in another form
  // than the script suggested, by variable and form; kept, as gatherings hold their descriptors.
  std::map<std::pair<uint32_t, bpftrace::VarKind>, VarDef> otherForms_ KESTRIX_GUARDED_BY(mutex_);

  // The last collection's outcome and the gathering it was made for (compared, never used),
  // under a lock of their own so that reading them never waits for a collection.
  mutable sync::Mutex outcomeMu_;
  const prom::Sink* outcomeSink_ KESTRIX_GUARDED_BY(outcomeMu_) = nullptr;
  CollectionOutcome outcome_ KESTRIX_GUARDED_BY(outcomeMu_);

  // Reused by every collection so that a scrape allocates little; the reader is made with the
  // definitions.
  std::unique_ptr<bpftrace::DumpReader> reader_ KESTRIX_GUARDED_BY(mutex_);
  std::vector<prom::Bucket> histogram_ KESTRIX_GUARDED_BY(mutex_);
  // How long the last whole dump took, from the signal to its end; zero before the first.
  std::chrono::nanoseconds lastDump_ KESTRIX_GUARDED_BY(mutex_){0};
  bool askedAgainLogged_ KESTRIX_GUARDED_BY(mutex_) = false;
  std::vector<prom::Bucket> boundsMerged_ KESTRIX_GUARDED_BY(mutex_);
};

}  // namespace kestrix::metrics
