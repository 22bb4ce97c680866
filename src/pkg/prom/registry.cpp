#include "pkg/prom/registry.hpp"

#include <algorithm>

#include "pkg/prom/gatherer.hpp"

namespace kestrix::prom {

errors::Error Registry::Register(Collector& collector) {
  errors::Error refused;
  collector.Describe([&refused](const Desc& desc) {
    if (!refused && desc.err()) refused = desc.err();
  });
  if (refused) return refused;

  std::scoped_lock lock(mu_);
  if (std::find(collectors_.begin(), collectors_.end(), &collector) != collectors_.end()) {
    return errors::Error("duplicate metrics collector registration attempted");
  }
  collectors_.push_back(&collector);
  return {};
}

Gathering Registry::Gather() {
  std::vector<Collector*> collectors;
  {
    std::scoped_lock lock(mu_);
    collectors = collectors_;
  }
  Gatherer gatherer(GatherSizes{lastSamples_.load(std::memory_order_relaxed),
                                lastLabels_.load(std::memory_order_relaxed),
                                lastLabelText_.load(std::memory_order_relaxed),
                                lastBuckets_.load(std::memory_order_relaxed)});
  for (Collector* collector : collectors) collector->Collect(gatherer);
  GatherSizes taken = gatherer.Sizes();
  lastSamples_.store(taken.samples, std::memory_order_relaxed);
  lastLabels_.store(taken.labels, std::memory_order_relaxed);
  lastLabelText_.store(taken.labelText, std::memory_order_relaxed);
  lastBuckets_.store(taken.buckets, std::memory_order_relaxed);
  return std::move(gatherer).Finish();
}

}  // namespace kestrix::prom
