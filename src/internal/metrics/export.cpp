// The steps of a collection that turn the decoded variables of one line into samples.
#include <algorithm>

#include "internal/metrics/bpftrace.hpp"
#include "pkg/logger/logger.hpp"

namespace kestrix::metrics {

namespace {

// Every histogram's sum: bpftrace does not print one.
constexpr double kHistogramSum = -1;

}  // namespace

void Kestrix::exportLine(Collection& c, const bpftrace::AnswerLine& line) {
  for (const bpftrace::Variable& var : line.variables) {
    const uint32_t index = var.index;
    // The dump's values of a variable printed twice are its last ones: what an earlier print
    // gave goes.
    if (var.again && c.emitted[index] != nullptr) {
      c.sink.Forget(*c.emitted[index]);
      c.emitted[index] = nullptr;
    }
    if (var.repaired) c.repaired[index] = true;
    if (var.unreadable) {
      reportUnreadable(var);
      continue;
    }
    const VarDef& def = definitionFor(index, var.kind);
    const bool keyed = bpftrace::IsKeyed(var.kind);
    for (const bpftrace::VarValue& value : line.Values(var)) {
      std::span<const std::string_view> labels;
      if (keyed) labels = {&value.key, 1};  // the sink copies it
      if (bpftrace::IsHistogram(var.kind)) {
        emitHist(c, index, def, line.Buckets(value), labels);
      } else if (bpftrace::IsStats(var.kind)) {
        emitStats(c, index, def, value, labels);
      } else {
        emitNumber(c, index, def, value.number, labels);
      }
    }
    c.emitted[index] = &def.Desc;
  }
}

const VarDef& Kestrix::definitionFor(uint32_t index, bpftrace::VarKind kind) {
  const VarDef& def = *wanted_[index].def;
  if (!def.Inferred || kind == def.VarType) return def;
  auto key = std::make_pair(index, kind);
  auto it = otherForms_.find(key);
  if (it == otherForms_.end()) {
    // The form bpftrace printed wins over what the script suggested; numbers read as gauges.
    std::optional<VarDef> other =
        MakeDefinition(scriptName_, std::string(wanted_[index].name), GaugeKindOf(kind));
    other->Inferred = true;
    logger::Infof("bpftrace printed @{} as {}: serving it so", wanted_[index].name,
                  other->Kind.empty() ? "a gauge" : other->Kind);
    it = otherForms_.emplace(key, std::move(*other)).first;
  }
  return it->second;
}

void Kestrix::emitNumber(Collection& c, uint32_t index, const VarDef& def, double value,
                         std::span<const std::string_view> labelValues) {
  if (errors::Error err = c.sink.Emit(def.Desc, def.PromType, value, labelValues)) {
    reportRefused(c, index, err);
  }
}

void Kestrix::emitStats(Collection& c, uint32_t index, const VarDef& def,
                        const bpftrace::VarValue& value,
                        std::span<const std::string_view> labelValues) {
  if (errors::Error err = c.sink.EmitSummary(def.Desc, value.count, value.number, labelValues)) {
    reportRefused(c, index, err);
  }
}

void Kestrix::emitHist(Collection& c, uint32_t index, const VarDef& def,
                       std::span<const bpftrace::HistBucket> buckets,
                       std::span<const std::string_view> labelValues) {
  // Counts accumulate in the order bpftrace lists the buckets; each upper bound keeps the total
  // reached at its last bucket. The bucket of the values beyond lhist()'s range has no upper
  // bound: only the total (the +Inf bucket) counts it.
  uint64_t total = 0;
  histogram_.clear();
  for (const bpftrace::HistBucket& bucket : buckets) {
    total += bucket.Count;
    if (!bucket.Overflow()) histogram_.push_back({bucket.Max, total});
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
  keepBounds(index);
  if (errors::Error err =
          c.sink.EmitHistogram(def.Desc, total, kHistogramSum, histogram_, labelValues)) {
    reportRefused(c, index, err);
  }
}

void Kestrix::keepBounds(uint32_t index) {
  std::vector<double>& known = bounds_[index];
  // Most dumps show the bounds shown before, every key of a map alike.
  const bool same =
      histogram_.size() == known.size() &&
      std::equal(known.begin(), known.end(), histogram_.begin(),
                 [](double bound, const prom::Bucket& b) { return bound == b.upperBound; });
  if (same) return;
  // bpftrace prints the buckets from the first that holds a value to the last: a bound not
  // shown holds as many values as the highest one shown below it, or none.
  merged_.clear();
  size_t k = 0;
  uint64_t below = 0;
  for (const prom::Bucket& bucket : histogram_) {
    for (; k < known.size() && known[k] < bucket.upperBound; ++k)
      merged_.push_back({known[k], below});
    if (k < known.size() && known[k] == bucket.upperBound) ++k;
    merged_.push_back(bucket);
    below = bucket.cumulativeCount;
  }
  for (; k < known.size(); ++k) merged_.push_back({known[k], below});
  if (merged_.size() != known.size()) {
    known.clear();
    for (const prom::Bucket& bucket : merged_) known.push_back(bucket.upperBound);
  }
  histogram_.swap(merged_);
}

void Kestrix::reportUnreadable(const bpftrace::Variable& var) {
  if (unreadableLogged_[var.index]) return;
  unreadableLogged_[var.index] = true;
  logger::Warnf("bpftrace printed @{} as {}, which kestrix cannot serve: it is left out", var.name,
                var.form);
}

}  // namespace kestrix::metrics
