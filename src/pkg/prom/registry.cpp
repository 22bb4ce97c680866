#include "pkg/prom/registry.hpp"

#include <algorithm>

#include "pkg/prom/gatherer.hpp"

namespace kestrix::prom {

namespace {

// Arrays of a gathering larger than this are freed rather than kept for the next one: a
// scrape of a million series gives its memory back.
constexpr size_t kKeptArrayBytes = size_t{16} * 1024 * 1024;

}  // namespace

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
  GatherBuffers storage;
  {
    std::scoped_lock lock(mu_);
    collectors = collectors_;
    storage = std::move(spare_);
    spare_ = GatherBuffers();
  }
  Gathering g;
  {
    Gatherer gatherer(storage, GatherSizes{lastSamples_.load(std::memory_order_relaxed),
                                           lastLabels_.load(std::memory_order_relaxed),
                                           lastLabelText_.load(std::memory_order_relaxed),
                                           lastBuckets_.load(std::memory_order_relaxed)});
    for (Collector* collector : collectors) collector->Collect(gatherer);
    GatherSizes taken = gatherer.Sizes();
    lastSamples_.store(taken.samples, std::memory_order_relaxed);
    lastLabels_.store(taken.labels, std::memory_order_relaxed);
    lastLabelText_.store(taken.labelText, std::memory_order_relaxed);
    lastBuckets_.store(taken.buckets, std::memory_order_relaxed);
    g = std::move(gatherer).Finish();
  }
  keep(std::move(storage));  // the gatherer's working arrays
  return g;
}

void Registry::Recycle(Gathering&& g) { keep(GatherBuffers::From(std::move(g))); }

void Registry::keep(GatherBuffers&& buffers) {
  std::scoped_lock lock(mu_);
  spare_.Absorb(std::move(buffers), kKeptArrayBytes);
}

}  // namespace kestrix::prom
