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

  sync::MutexLock lock(mu_);
  if (std::find(collectors_.begin(), collectors_.end(), &collector) != collectors_.end()) {
    return errors::Error("duplicate metrics collector registration attempted");
  }
  collectors_.push_back(&collector);
  return {};
}

Gathering Registry::Gather(Sink::Deadline deadline) {
  std::vector<Collector*> collectors;
  GatherBuffers storage;
  {
    sync::MutexLock lock(mu_);
    collectors = collectors_;
    storage = std::move(spare_);
    spare_ = GatherBuffers();
  }
  Gathering g;
  {
    Gatherer gatherer(storage,
                      GatherSizes{lastSamples_.load(std::memory_order_relaxed),
                                  lastLabels_.load(std::memory_order_relaxed),
                                  lastLabelText_.load(std::memory_order_relaxed),
                                  lastBuckets_.load(std::memory_order_relaxed)},
                      deadline);
    for (Collector* collector : collectors) {
      collector->Collect(gatherer);
      // A start time or a part a collector leaves set is its own, not the next one's.
      gatherer.SetCreated(std::nullopt);
      gatherer.SetPart(std::nullopt);
    }
    GatherSizes taken = gatherer.Sizes();
    lastSamples_.store(taken.samples, std::memory_order_relaxed);
    lastLabels_.store(taken.labels, std::memory_order_relaxed);
    lastLabelText_.store(taken.labelText, std::memory_order_relaxed);
    lastBuckets_.store(taken.buckets, std::memory_order_relaxed);
    g = std::move(gatherer).Finish();
  }
  keep(std::move(storage));  // the gatherer's working arrays
  for (Collector* collector : collectors) collector->Gathered(g);
  return g;
}

void Registry::Recycle(Gathering&& g) { keep(GatherBuffers::From(std::move(g))); }

namespace {

// A shared gathering that goes back to its registry for recycling with its last holder.
struct Recycled {
  Recycled(Registry& r, Gathering&& g) : registry(r), gathering(std::move(g)) {}
  ~Recycled() { registry.Recycle(std::move(gathering)); }
  Recycled(const Recycled&) = delete;
  Recycled& operator=(const Recycled&) = delete;

  Registry& registry;
  Gathering gathering;
};

}  // namespace

Registry::SharedGathering Registry::GatherShared(Sink::Deadline deadline) {
  std::shared_ptr<Flight> flight;
  bool gatherer = false;
  {
    sync::MutexLock lock(mu_);
    if (!flight_) {
      flight_ = std::make_shared<Flight>();
      gatherer = true;
    }
    flight = flight_;
  }
  if (!gatherer) {
    sync::MutexLock lock(flight->mu);
    while (flight->result == nullptr) flight->done.Wait(lock);
    return {flight->result, true};
  }
  auto shared = std::make_shared<Recycled>(*this, Gather(deadline));
  std::shared_ptr<const Gathering> result(shared, &shared->gathering);
  {
    // Who comes from now on starts a gathering of its own.
    sync::MutexLock lock(mu_);
    flight_.reset();
  }
  {
    sync::MutexLock lock(flight->mu);
    flight->result = result;
  }
  flight->done.NotifyAll();
  return {std::move(result), false};
}

void Registry::keep(GatherBuffers&& buffers) {
  sync::MutexLock lock(mu_);
  spare_.Absorb(std::move(buffers), kKeptArrayBytes);
}

}  // namespace kestrix::prom
