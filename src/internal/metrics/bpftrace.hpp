// `Kestrix`, the bpftrace collector: on every gathering it asks bpftrace to print its variables
// (SIGUSR1), reads the JSON lines of the answer and turns each defined variable into counter,
// gauge or histogram samples, together with a gauge of the attached probes.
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
// set-up, before any collection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/exporter/metric.hpp"
#include "internal/metrics/metrics.hpp"
#include "pkg/bpftrace/line_decoder.hpp"
#include "pkg/bpftrace/process.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/prom/collector.hpp"
#include "pkg/prom/desc.hpp"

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

  // Starts bpftrace on the script and waits for its probe report, then derives the names and
  // parses the variable definitions. The collector's state is set only when all of it succeeds;
  // a bpftrace started by a failed call is left running.
  errors::Error Initialize(const std::string& bpftracePath, const std::string& scriptPath,
                           const std::string& varDefs);

  // One collection: the probes gauge, SIGUSR1, then the answer's lines until every defined
  // variable has been seen, the output ends, a line cannot be decoded or no line comes in time.
  void Collect(prom::Sink& sink) override;

  // Sends the probes descriptor and every definition's descriptor, once initialised.
  void Describe(const prom::DescSink& sink) const;

  // Where a collection reads bpftrace's answer from, one line per call.
  using LineSource = std::function<bpftrace::LineRead()>;

  // Sets the script name and the definitions as Initialize does, without starting bpftrace, so
  // that tests and fuzzing can hand ReadAnswer the lines; Collect still skips for want of a
  // process. Fails, and changes nothing, on definitions that do not parse.
  errors::Error UseDefinitions(const std::string& scriptPath, const std::string& varDefs);

  // What a collection does after its signal, with the lines taken from `next`: exports the
  // defined variables until each has been seen, the source ends or times out, or a line cannot
  // be decoded. Needs the definitions (of Initialize or UseDefinitions); does nothing without.
  void ReadAnswer(prom::Sink& sink, const LineSource& next);

  // The script name derived by Initialize; empty before.
  const std::string& scriptName() const { return scriptName_; }

 private:
  // What one collection keeps while it runs.
  struct Collection {
    explicit Collection(prom::Sink& s) : sink(s) {}
    prom::Sink& sink;
    std::vector<const VarDef*> seen;     // defined variables met so far
    std::vector<const VarDef*> refused;  // variables whose refused sample has been logged
  };
  // A defined variable of one line, with its value's JSON text.
  struct LineVar {
    std::string_view member;  // the member's name, with bpftrace's prefix
    std::string_view name;    // the variable's name
    const VarDef* def;
    std::string_view raw;
  };

  // Reads and exports one answer; the caller holds mutex_ and has checked vars_.
  void readAnswer(Collection& c, const LineSource& next);
  // Exports a "map" or "hist" line decoded in one pass (the fast path), and leaves its type in
  // `out` and its data's text in `data`; false, with nothing exported, when the line needs the
  // general decoding.
  bool exportDecodedLine(Collection& c, const bpftrace::LineRead& read, bpftrace::Output& out,
                         std::string_view& data, int64_t& remaining);
  // Exports the defined variables of one "map" or "hist" line; returns how many there were.
  int64_t exportLine(Collection& c);
  void exportVar(Collection& c, std::string_view name, const VarDef& def, std::string_view raw);
  void exportScalarVar(Collection& c, std::string_view name, const VarDef& def,
                       std::string_view raw, std::span<const std::string_view> labelValues);
  void exportNumber(Collection& c, std::string_view name, const VarDef& def, std::string_view raw,
                    std::span<const std::string_view> labelValues);
  void exportHist(Collection& c, std::string_view name, const VarDef& def, std::string_view raw,
                  std::span<const std::string_view> labelValues);
  // The samples of one decoded value.
  void emitNumber(Collection& c, std::string_view name, const VarDef& def, double value,
                  std::span<const std::string_view> labelValues);
  void emitHist(Collection& c, std::string_view name, const VarDef& def,
                std::span<const bpftrace::HistBucket> buckets,
                std::span<const std::string_view> labelValues);
  // Gives back what the reading buffers grew to for an answer of unusual size.
  void trimBuffers();
  // Logs a sample the sink refused, once per variable and collection.
  void reportRefused(Collection& c, std::string_view name, const VarDef& def,
                     const errors::Error& err);
  void warnUnseen(const Collection& c) const;

  const std::chrono::milliseconds lineWait_;

  std::mutex mutex_;  // held for a whole collection
  // Set together by a successful Initialize, then only read.
  std::optional<prom::Desc> numProbesDesc_;
  std::unique_ptr<bpftrace::Process> process_;
  std::string scriptName_;
  std::optional<VarDefs> vars_;
  // A bpftrace started by a failed Initialize: neither stopped nor signalled.
  std::vector<std::unique_ptr<bpftrace::Process>> leftRunning_;

  // Reused by every collection so that a scrape allocates little; guarded by mutex_. One
  // decoder per nesting level, as each keeps the text its views point into.
  bpftrace::JsonDecoder lineDecoder_;   // output lines
  bpftrace::JsonDecoder dataDecoder_;   // members of a line's data
  bpftrace::JsonDecoder mapDecoder_;    // keys of a keyed map
  bpftrace::JsonDecoder valueDecoder_;  // numbers and histograms
  std::vector<bpftrace::JsonMember> dataMembers_;
  std::vector<bpftrace::JsonMember> mapMembers_;
  std::vector<LineVar> lineVars_;
  std::vector<bpftrace::HistBucket> buckets_;
  std::vector<prom::Bucket> histogram_;
  // The fast path: each line read once, where it lies, for the defined variables only.
  bpftrace::LineDecoder fastDecoder_;
  bpftrace::DecodedLine decoded_;
};

}  // namespace kestrix::metrics
