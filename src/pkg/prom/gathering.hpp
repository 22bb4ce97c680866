// The result of one gathering: metric families sorted by name, each with its samples ordered
// by label values, kept in flat arrays so that a scrape of many series allocates little.
//
//   prom::Gathering g = registry.Gather();
//   for (const prom::Family& f : g.families) {
//     for (const prom::Sample& s : g.Samples(f)) {
//       std::string_view key = g.LabelValue(s, 0);   // in the order of f.labelNames
//     }
//   }
//
// A plain value: read it from any number of threads once built.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.hpp"
#include "pkg/prom/collector.hpp"

namespace kestrix::prom {

// A summary here has no quantiles: only its count and sum.
enum class MetricType { kCounter, kGauge, kHistogram, kSummary };

// The type's name as the text exposition writes it ("counter", "gauge", "histogram",
// "summary").
inline std::string_view MetricTypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kSummary:
      return "summary";
  }
  return "untyped";
}

// Where one label value lies in the gathering's arena of label text. 32-bit offsets keep the
// records of a large scrape small; a gathering refuses samples past 4 GiB of label text.
struct LabelRef {
  uint32_t offset = 0;
  uint32_t size = 0;
};

// One series (or one histogram with its buckets, or one summary) of a family. A gathering may
// hold millions: `created` sits in what would otherwise be padding, so that the start times a
// few collectors give cost the others nothing.
struct Sample {
  uint32_t labelsBegin = 0;   // first of the family's labelNames.size() entries in `labels`
  uint32_t bucketsBegin = 0;  // histograms: first bucket in `buckets`
  uint32_t bucketsCount = 0;  // histograms: number of buckets, none of them +Inf
  uint32_t created = 0;       // 1 + the index of the series' start time in `createdTimes`; 0: none
  double value = 0;           // a counter's or gauge's value; a histogram's or summary's sum
  uint64_t count = 0;         // histograms and summaries: the sample count
};
static_assert(sizeof(Sample) == 32, "a sample of a scrape of millions stays four words");

struct Family {
  std::string name;
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<std::string> labelNames;  // sorted; label values follow this order
  size_t samplesBegin = 0;              // [samplesBegin, samplesEnd) in `samples`
  size_t samplesEnd = 0;
};

// Series of one family that came with the same label values and were merged into one, as the
// family's descriptor asks (Alike): the first such label set, and how many series went into
// others.
struct MergedSeries {
  std::string family;
  std::string part;  // the part they were collected in (Sink::SetPart); empty for none
  Alike rule = Alike::kAdd;
  uint64_t series = 0;
  std::string example;  // the label set, as a scrape shows it: errno="ENOENT",pid="7"
};

// A part whose samples were left out of the gathering, and why.
struct FailedPart {
  std::string part;
  errors::Error err;
};

struct Gathering {
  std::vector<Family> families;  // sorted by name; none without samples
  std::vector<Sample> samples;
  std::vector<LabelRef> labels;
  std::string labelText;
  std::vector<Bucket> buckets;
  // The distinct start times the samples refer to (Sample::created), each once: usually a
  // handful, as a collector tends to give one for all it emits.
  std::vector<std::chrono::system_clock::time_point> createdTimes;
  // Every problem met while gathering outside any part, as one error; none when the gathering
  // succeeded.
  errors::Error err;
  // Series merged, by family and part: usually none.
  std::vector<MergedSeries> merged;
  // Parts left out for their problems, in the order they were first set: usually none.
  std::vector<FailedPart> failedParts;

  std::span<const Sample> Samples(const Family& f) const {
    return {samples.data() + f.samplesBegin, f.samplesEnd - f.samplesBegin};
  }
  std::string_view LabelValue(const Sample& s, size_t i) const {
    const LabelRef& ref = labels[s.labelsBegin + i];
    return {labelText.data() + ref.offset, ref.size};
  }
  std::span<const Bucket> Buckets(const Sample& s) const {
    return {buckets.data() + s.bucketsBegin, s.bucketsCount};
  }
  // When a counter, histogram or summary started, if its collector said.
  Sink::Created Created(const Sample& s) const {
    if (s.created == 0) return std::nullopt;
    return createdTimes[s.created - 1];
  }
};

}  // namespace kestrix::prom
