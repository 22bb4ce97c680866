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

// One series (or one histogram with its buckets, or one summary) of a family.
struct Sample {
  uint32_t labelsBegin = 0;   // first of the family's labelNames.size() entries in `labels`
  uint32_t bucketsBegin = 0;  // histograms: first bucket in `buckets`
  uint32_t bucketsCount = 0;  // histograms: number of buckets, none of them +Inf
  double value = 0;           // a counter's or gauge's value; a histogram's or summary's sum
  uint64_t count = 0;         // histograms and summaries: the sample count
};

struct Family {
  std::string name;
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<std::string> labelNames;  // sorted; label values follow this order
  size_t samplesBegin = 0;              // [samplesBegin, samplesEnd) in `samples`
  size_t samplesEnd = 0;
};

struct Gathering {
  std::vector<Family> families;  // sorted by name; none without samples
  std::vector<Sample> samples;
  std::vector<LabelRef> labels;
  std::string labelText;
  std::vector<Bucket> buckets;
  // Every problem met while gathering, as one error; none when the gathering succeeded.
  errors::Error err;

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
};

}  // namespace kestrix::prom
