// The steps of a collection that turn the decoded variables of one line into samples.
#include <algorithm>

#include "internal/metrics/bpftrace.hpp"

namespace kestrix::metrics {

namespace {

// Every histogram's sum: bpftrace does not print one.
constexpr double kHistogramSum = -1;

}  // namespace

int64_t Kestrix::exportLine(Collection& c, const bpftrace::AnswerLine& line) {
  for (const bpftrace::Variable& var : line.variables) {
    const VarDef& def = *wanted_[var.index].def;
    bool keyed = bpftrace::IsKeyed(var.kind);
    bool histogram = bpftrace::IsHistogram(var.kind);
    for (const bpftrace::VarValue& value : line.Values(var)) {
      std::span<const std::string_view> labels;
      if (keyed) labels = {&value.key, 1};  // the sink copies it
      if (histogram) {
        emitHist(c, var.index, def, line.Buckets(value), labels);
      } else {
        emitNumber(c, var.index, def, value.number, labels);
      }
    }
    c.seen[var.index] = true;
    if (var.repaired) c.repaired[var.index] = true;
  }
  return static_cast<int64_t>(line.variables.size());
}

void Kestrix::emitNumber(Collection& c, uint32_t index, const VarDef& def, double value,
                         std::span<const std::string_view> labelValues) {
  if (errors::Error err = c.sink.Emit(def.Desc, def.PromType, value, labelValues)) {
    reportRefused(c, index, err);
  }
}

void Kestrix::emitHist(Collection& c, uint32_t index, const VarDef& def,
                       std::span<const bpftrace::HistBucket> buckets,
                       std::span<const std::string_view> labelValues) {
  // Counts accumulate in the order bpftrace lists the buckets; each upper bound keeps the total
  // reached at its last bucket.
  uint64_t total = 0;
  histogram_.clear();
  for (const bpftrace::HistBucket& bucket : buckets) {
    total += bucket.Count;
    histogram_.push_back({bucket.Max, total});
  }
  auto before = [](const prom::Bucket& a, const prom::Bucket& b) {
    return a.upperBound < b.upperBound;
  };
  auto notAscending = [](const prom::Bucket& a, const prom::Bucket& b) {
    return !(a.upperBound < b.upperBound);
  };
  // bpftrace lists buckets in ascending order; anything else is sorted, and of equal bounds
  // the last one listed stays.
  if (std::adjacent_find(histogram_.begin(), histogram_.end(), notAscending) != histogram_.end()) {
    std::stable_sort(histogram_.begin(), histogram_.end(), before);
    size_t kept = 0;
    for (const prom::Bucket& bucket : histogram_) {
      if (kept > 0 && histogram_[kept - 1].upperBound == bucket.upperBound) {
        histogram_[kept - 1] = bucket;
      } else {
        histogram_[kept++] = bucket;
      }
    }
    histogram_.resize(kept);
  }
  if (errors::Error err =
          c.sink.EmitHistogram(def.Desc, total, kHistogramSum, histogram_, labelValues)) {
    reportRefused(c, index, err);
  }
}

}  // namespace kestrix::metrics
