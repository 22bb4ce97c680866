// `Kestrix`, the bpftrace collector: on every gathering it asks bpftrace to print its variables
// (SIGUSR1), reads the JSON lines of the answer and turns each defined variable into counter,
// gauge or histogram samples, together with a gauge of the attached probes and a counter of the
// events bpftrace reported lost.
//
//   metrics::Kestrix kestrix;            // the entry owns it for the whole run
//   collectors.Register(kestrix);        // in the exporter Registry
//   if (errors::Error err = kestrix.Initialize("/usr/bin/bpftrace", "/opt/tcp.bt",
//                                              "hits:countermap")) ...;
//   // from then on every gathering of the exporter Registry calls kestrix.Collect(sink)
//
// Collect is safe from several threads: collections are serialised by a lock held for the whole
// collection, so one collection's signal and lines never mix with another's. A collection
// waits at most kLineWait for each line of bpftrace's answer. Initialize runs once, during
// set-up, before any collection. AddLostEvents is safe from any thread at any time, and so are
// the figures kestrix serves about itself (CollectionFor, Bpftrace, BpftraceVersion), which
// never wait for a collection under way.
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
#include "internal/metrics/metrics.hpp"
#include "pkg/bpftrace/answer_decoder.hpp"
#include "pkg/bpftrace/dump_end.hpp"
#include "pkg/bpftrace/prepared_script.hpp"
#include "pkg/bpftrace/process.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/prom/collector.hpp"
#include "pkg/prom/desc.hpp"
#include "pkg/sync/mutex.hpp"

namespace kestrix::metrics {

// How long a collection waits for each next line of bpftrace's answer before it gives up and
// returns the samples built so far. bpftrace prints all its maps at once when signalled.
inline constexpr std::chrono::milliseconds kLineWait{5000};

class Kestrix : public exporter::Metric {
 public:
  explicit Kestrix(std::chrono::milliseconds lineWait = kLineWait);
  ~Kestrix() override;
  Kestrix(const Kestrix&) = delete;
  Kestrix& operator=(const Kestrix&) = delete;

  // Asks bpftrace its version, writes the copy of the script that bpftrace runs (see
  // bpftrace::PreparedScript), starts bpftrace on it and waits for its probe report, then
  // derives the names and parses the variable definitions. The collector's state is set only
  // when all of it succeeds; a bpftrace started by a failed call runs until Stop or the
  // collector's end.
  errors::Error Initialize(const std::string& bpftracePath, const std::string& scriptPath,
                           const std::string& varDefs);

  // Ends every bpftrace the collector started (see bpftrace::Process::End); a collection that
  // waits for an answer then ends. Safe from any thread, while collections run.
  void Stop();

  // One collection: the probes gauge, SIGUSR1, then the answer's lines until the collection
  // ends (see ReadAnswer), then the lost-events counter with what the answer reported.
  void Collect(prom::Sink& sink) override;

  // Sends the probes and lost-events descriptors and every definition's descriptor, once
  // initialised.
  void Describe(const prom::DescSink& sink) const;

  // Where a collection reads bpftrace's answer from: the next line, waiting at most `wait`.
  using LineSource = std::function<bpftrace::LineRead(std::chrono::milliseconds wait)>;

  // Sets the script name, the definitions and how a dump ends as Initialize does, without
  // starting bpftrace, so that tests and fuzzing can hand ReadAnswer the lines; Collect still
  // skips for want of a process. Fails, and changes nothing, on definitions that do not parse.
  errors::Error UseDefinitions(const std::string& scriptPath, const std::string& varDefs,
                               const bpftrace::DumpEnd& dumpEnd = {});

  // What a collection does after its signal, with the lines taken from `next`: exports the
  // defined variables and counts lost events, line by line, until the collection ends. It ends
  // at the dump's terminator (DumpEnd): variables not printed by then are simply empty. Until a
  // last scalar's line has been seen once (its probe may not have fired yet), a collection that
  // has seen every defined variable waits only briefly for it; with no terminator at all it ends
  // there. And it ends when a line cannot be decoded, the source ends, or no line comes within
  // the line wait (then with a warning naming the variables not seen). Needs the definitions
  // (of Initialize or UseDefinitions); does nothing without. A sink with a deadline
  // (prom::Sink::GatherDeadline) shortens every wait to it.
  void ReadAnswer(prom::Sink& sink, const LineSource& next);

  // Counts events bpftrace reported lost in a line read outside a collection.
  void AddLostEvents(uint64_t events) { lostEvents_.fetch_add(events, std::memory_order_relaxed); }
  // The events bpftrace reported lost so far.
  uint64_t LostEvents() const { return lostEvents_.load(std::memory_order_relaxed); }

  // The script name derived by Initialize; empty before.
  const std::string& scriptName() const { return scriptName_; }

  // How a collection went: from its signal to the end of its answer, and whether it read the
  // whole answer (the dump's end, or every defined variable) rather than stopping short (the
  // line wait or the scrape's deadline ran out, a line could not be decoded, bpftrace is gone
  // or was never started).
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
    std::optional<std::chrono::system_clock::time_point> startTime;
    uint64_t readBytes = 0;  // of its output, in and between collections
    uint64_t readLines = 0;
  };
  BpftraceStats Bpftrace() const;

  // The version bpftrace reported to Initialize ("0.17.0"); "unknown" when it could not be told
  // or before.
  const std::string& BpftraceVersion() const { return bpftraceVersion_; }

 private:
  // A defined variable, by its position in the list the answer decoder was given.
  struct Wanted {
    std::string_view name;  // points into vars_
    const VarDef* def;
  };
  // What one collection keeps while it runs; indexed like wanted_.
  struct Collection {
    Collection(prom::Sink& s, size_t variables)
        : sink(s),
          deadline(s.GatherDeadline()),
          seen(variables),
          refused(variables),
          repaired(variables) {}
    prom::Sink& sink;
    prom::Sink::Deadline deadline;  // when the scraper stops waiting, if it said
    std::vector<bool> seen;         // met so far
    std::vector<bool> refused;      // its refused sample has been logged
    std::vector<bool> repaired;     // its text was not valid UTF-8
    std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
    bool complete = false;  // the whole answer was read
  };

  // The probes bpftrace attached for the script, without the one the prepared copy adds.
  int64_t scriptProbes() const;
  // Sets the definitions.
  void setDefinitions(std::string script, VarDefs vars, const bpftrace::DumpEnd& dumpEnd)
      KESTRIX_REQUIRES(mutex_);
  // Signals bpftrace and reads its answer; the caller has checked the child.
  void answerSignal(Collection& c) KESTRIX_REQUIRES(mutex_);
  // Reads and exports one answer; the caller has checked vars_.
  void readAnswer(Collection& c, const LineSource& next) KESTRIX_REQUIRES(mutex_);
  // Exports the variables of one line; returns how many there were.
  int64_t exportLine(Collection& c, const bpftrace::AnswerLine& line) KESTRIX_REQUIRES(mutex_);
  // The samples of one decoded value of the variable wanted_[index], defined by `def`.
  void emitNumber(Collection& c, uint32_t index, const VarDef& def, double value,
                  std::span<const std::string_view> labelValues);
  void emitHist(Collection& c, uint32_t index, const VarDef& def,
                std::span<const bpftrace::HistBucket> buckets,
                std::span<const std::string_view> labelValues) KESTRIX_REQUIRES(mutex_);
  // Logs a sample the sink refused, once per variable and collection.
  void reportRefused(Collection& c, uint32_t index, const errors::Error& err);
  // Names the variables not seen when a collection stopped waiting: at the line wait, or at the
  // scrape's own deadline.
  void warnUnseen(const Collection& c, bool scrapeDeadline) const;
  void warnRepaired(const Collection& c) const;
  // Keeps how the collection for `sink` went, for CollectionFor.
  void recordOutcome(const prom::Sink& sink, std::chrono::nanoseconds duration, bool complete);

  const std::chrono::milliseconds lineWait_;

  // Held for a whole collection, on purpose across the sink's calls and the wait for bpftrace's
  // answer: one collection's signal and lines must never mix with another's.
  sync::Mutex mutex_;
  // Counted from any thread: collections, and the reader of the lines between them (which
  // the process below runs, so the counter must outlive it).
  std::atomic<uint64_t> lostEvents_{0};
  // Set together by a successful Initialize (or UseDefinitions), then only read.
  std::optional<prom::Desc> numProbesDesc_;
  std::optional<prom::Desc> lostEventsDesc_;
  // The bpftrace that runs, with the copy of the script it runs.
  struct Child {
    std::unique_ptr<bpftrace::PreparedScript> script;
    std::unique_ptr<bpftrace::Process> process;  // declared last: ended before the copy goes
  };
  Child child_;
  std::string scriptName_;
  std::string bpftraceVersion_ = "unknown";  // set by Initialize, then only read
  std::optional<VarDefs> vars_;
  bpftrace::DumpEnd dumpEnd_;
  std::vector<Wanted> wanted_;  // the defined variables but the dump's last scalar
  // A bpftrace started by a failed Initialize: never signalled, ended by Stop or the collector's
  // end.
  std::vector<Child> leftRunning_;

  // The last scalar's line has been seen, so collections read up to it.
  bool lastScalarSeen_ KESTRIX_GUARDED_BY(mutex_) = false;

  // The last collection's outcome and the gathering it was made for (compared, never used),
  // under a lock of their own so that reading them never waits for a collection.
  mutable sync::Mutex outcomeMu_;
  const prom::Sink* outcomeSink_ KESTRIX_GUARDED_BY(outcomeMu_) = nullptr;
  CollectionOutcome outcome_ KESTRIX_GUARDED_BY(outcomeMu_);

  // Reused by every collection so that a scrape allocates little; the decoder is made with the
  // definitions.
  std::unique_ptr<bpftrace::AnswerDecoder> decoder_ KESTRIX_GUARDED_BY(mutex_);
  std::vector<prom::Bucket> histogram_ KESTRIX_GUARDED_BY(mutex_);
};

}  // namespace kestrix::metrics
