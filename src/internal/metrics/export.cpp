// The steps of a collection that turn one variable's raw JSON value into samples.
#include <algorithm>

#include "internal/metrics/bpftrace.hpp"
#include "pkg/logger/plain.hpp"

namespace kestrix::metrics {

namespace {

// Every histogram's sum: bpftrace does not print one.
constexpr double kHistogramSum = -1;

}  // namespace

void Kestrix::exportVar(Collection& c, std::string_view name, const VarDef& def,
                        std::string_view raw) {
  if (!def.IsMap) {
    exportScalarVar(c, name, def, raw, {});
    return;
  }
  // All keys are split out first, so that a map that fails to decode yields no sample at all.
  if (errors::Error err = mapDecoder_.DecodeMembers(raw, mapMembers_)) {
    logger::Plainf("cannot unmarshal {} into a map: {}", raw, err);
    return;
  }
  for (const bpftrace::JsonMember& member : mapMembers_) {
    std::string_view key = member.name;  // the sink copies it
    exportScalarVar(c, name, def, member.value, {&key, 1});
  }
}

void Kestrix::exportScalarVar(Collection& c, std::string_view name, const VarDef& def,
                              std::string_view raw, std::span<const std::string_view> labelValues) {
  switch (def.VarType) {
    case kVarNumber:
      exportNumber(c, name, def, raw, labelValues);
      return;
    case kVarHistogram:
      exportHist(c, name, def, raw, labelValues);
      return;
    default:
      return;
  }
}

void Kestrix::exportNumber(Collection& c, std::string_view name, const VarDef& def,
                           std::string_view raw, std::span<const std::string_view> labelValues) {
  double value = 0;
  if (errors::Error err = valueDecoder_.DecodeNumber(raw, value)) {
    logger::Plainf("cannot unmarshal {} into a number: {}", raw, err);
    return;
  }
  emitNumber(c, name, def, value, labelValues);
}

void Kestrix::emitNumber(Collection& c, std::string_view name, const VarDef& def, double value,
                         std::span<const std::string_view> labelValues) {
  if (errors::Error err = c.sink.Emit(def.Desc, def.PromType, value, labelValues)) {
    reportRefused(c, name, def, err);
  }
}

void Kestrix::exportHist(Collection& c, std::string_view name, const VarDef& def,
                         std::string_view raw, std::span<const std::string_view> labelValues) {
  if (errors::Error err = valueDecoder_.DecodeHistBuckets(raw, buckets_)) {
    logger::Plainf("cannot unmarshal {} into a histogram: {}", raw, err);
    return;
  }
  emitHist(c, name, def, buckets_, labelValues);
}

void Kestrix::emitHist(Collection& c, std::string_view name, const VarDef& def,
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
    reportRefused(c, name, def, err);
  }
}

}  // namespace kestrix::metrics
