// The metrics registry: holds collectors and gathers their samples into metric families.
//
//   prom::Registry registry;
//   if (auto err = registry.Register(collector)) ...;
//   prom::Gathering g = registry.Gather();   // families sorted by name; g.err when it failed
//
// Register during start-up; Gather may run on several threads at once, each gathering with its
// own state.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "pkg/errors/error.hpp"
#include "pkg/prom/collector.hpp"
#include "pkg/prom/gatherer.hpp"
#include "pkg/prom/gathering.hpp"

namespace kestrix::prom {

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds a collector; the registry keeps a reference, so it must outlive the registry's use.
  // Refuses the same collector twice and a collector that describes a refused descriptor. A
  // collector that describes nothing is accepted as it is: its samples are examined only as
  // they are gathered.
  errors::Error Register(Collector& collector);

  // Calls Collect of every collector, in registration order, on the calling thread. Samples
  // that cannot be built are refused by the sink (the collector hears of it and reports it);
  // they do not fail the gathering. Inconsistent families (one name with two types, help texts
  // or sets of label names) and the same series twice do: `err` then tells every such problem,
  // and `families` holds what could be gathered.
  Gathering Gather();

  // Takes back a gathering whose reply has been written, so that the next Gather reuses its
  // memory (within a bound: the arrays of an unusually large one are freed).
  void Recycle(Gathering&& g);

 private:
  // Keeps what it can of `buffers` for the next gathering.
  void keep(GatherBuffers&& buffers);

  std::mutex mu_;
  std::vector<Collector*> collectors_;  // guarded by mu_
  GatherBuffers spare_;                 // guarded by mu_
  // The sizes of the last gathering: the next one reserves that much at once, because a scrape
  // of a large map tends to look like the one before it.
  std::atomic<size_t> lastSamples_{0};
  std::atomic<size_t> lastLabels_{0};
  std::atomic<size_t> lastLabelText_{0};
  std::atomic<size_t> lastBuckets_{0};
};

}  // namespace kestrix::prom
