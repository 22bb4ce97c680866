// What a collector is, and the sink it hands its samples to while the registry gathers.
//
//   void Collect(prom::Sink& sink) override {
//     std::string_view key = "sshd";
//     sink.SetCreated(started_);  // the counters below count from then on
//     if (auto err = sink.Emit(desc_, prom::ValueType::kCounter, 42, {&key, 1})) ...;
//     sink.SetCreated(std::nullopt);
//   }
//
// A sink is used by one gathering at a time, from the thread that runs Collect.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "pkg/errors/error.hpp"
#include "pkg/prom/desc.hpp"

namespace kestrix::prom {

enum class ValueType { kCounter, kGauge };

// One histogram bucket: its upper bound and the cumulative count up to it.
struct Bucket {
  double upperBound = 0;
  uint64_t cumulativeCount = 0;
};

// Receives constant samples as they are built. The sink copies what it keeps (label values
// included), so the views need only live for the call. The descriptor must outlive the
// gathering. A sample that cannot be built (the descriptor carries an error, the number of
// label values differs from the descriptor's label names, a label value is not valid UTF-8,
// histogram buckets out of order) is not kept, and its error returned; that alone does not fail
// the gathering. A sample that contradicts its family (another type, help text or set of label
// names under the same name) is not kept either, and does fail the gathering, or only its part.
//
// Parts: a gathering of several independent sources (one collector per script) can keep one
// source's fault from costing the others. The samples emitted after SetPart("a"), up to the next
// SetPart, belong to part "a"; a part may be set again later, and its samples join those it has.
// A problem that would fail the gathering (a sample that contradicts its family, the same series
// twice where its family does not merge them, a family that two parts both emit) fails only the
// part it lies in: that part's samples are left out of the result, and the rest is served
// (Gathering::failedParts).
class Sink {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  using Created = std::optional<std::chrono::system_clock::time_point>;

  virtual ~Sink() = default;

  // When the scraper stops waiting for this gathering, if it said: a collector that waits for
  // its data gives up by then and emits what it has. None: no deadline.
  virtual Deadline GatherDeadline() const { return std::nullopt; }

  // When the series emitted from now on started counting: the counters, histograms and summaries
  // emitted after this call carry it, until the next call; gauges never do. A scraper that reads
  // it (Prometheus's created timestamps) tells a series that starts again after its source
  // restarted from one that merely dropped, and counts what came before the first scrape. None
  // when a gathering begins; a registry's gathering sets none again after each collector.
  virtual void SetCreated(Created created) = 0;

  virtual errors::Error Emit(const Desc& desc, ValueType type, double value,
                             std::span<const std::string_view> labelValues) = 0;

  // `buckets` in ascending order of distinct upper bounds, none of them +Inf.
  virtual errors::Error EmitHistogram(const Desc& desc, uint64_t count, double sum,
                                      std::span<const Bucket> buckets,
                                      std::span<const std::string_view> labelValues) = 0;

  // A summary without quantiles: how many values were observed and their total, all that
  // bpftrace's stats() keeps of them.
  virtual errors::Error EmitSummary(const Desc& desc, uint64_t count, double sum,
                                    std::span<const std::string_view> labelValues) = 0;

  // Drops every sample that this gathering has taken so far into the family `desc`'s samples go
  // to, whichever descriptor emitted them: a collector that learns, in the middle of a
  // collection, that later values of a variable supersede the samples it already emitted for it
  // forgets those, then emits the later ones as usual. Nothing happens when `desc` was not emitted
  // in this gathering. Rare: it may cost a pass over every sample taken so far.
  virtual void Forget(const Desc& desc) = 0;

  // The part the samples emitted from now on belong to; none: to no part, whose problems fail
  // the whole gathering. None when a gathering begins; a registry's gathering sets none again
  // after each collector. A sink that keeps no parts ignores it.
  virtual void SetPart(std::optional<std::string_view> part) { (void)part; }

  // The problems met so far in the samples of `part`, as one error; none while it has had none.
  // Problems found only once the samples are sorted (the same series twice) are not among them:
  // the result lists those (Gathering::failedParts).
  virtual errors::Error PartProblems(std::string_view part) const {
    (void)part;
    return {};
  }
};

struct Gathering;

using DescSink = std::function<void(const Desc&)>;

// A source of samples. Collect may be called by several gatherings at once.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(const DescSink& sink) const = 0;
  virtual void Collect(Sink& sink) = 0;
  // Told, once a gathering it took part in is sorted, what became of the samples: series merged
  // (Gathering::merged) and parts left out (Gathering::failedParts). Runs on the gathering's
  // thread after every collector's Collect; most collectors need not know.
  virtual void Gathered(const Gathering& gathering) { (void)gathering; }
};

}  // namespace kestrix::prom
