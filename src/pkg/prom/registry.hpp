// The metrics registry: holds collectors and gathers their samples into metric families.
//
//   prom::Registry registry;
//   if (auto err = registry.Register(collector)) ...;
//   prom::Gathering g = registry.Gather();   // families sorted by name; g.err when it failed
//   prom::SharedGathering s = registry.GatherShared(deadline);  // one gathering for all who ask
//                                                              // while it runs
//
// Register during start-up; Gather and GatherShared may run on several threads at once.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "pkg/errors/error.hpp"
#include "pkg/prom/collector.hpp"
#include "pkg/prom/gatherer.hpp"
#include "pkg/prom/gathering.hpp"
#include "pkg/sync/cond_var.hpp"
#include "pkg/sync/mutex.hpp"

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

  // Calls Collect of every collector, in registration order, on the calling thread, then tells
  // each what became of the samples (Collector::Gathered). Samples that cannot be built are
  // refused by the sink (the collector hears of it and reports it); they do not fail the
  // gathering. Inconsistent families (one name with two types, help texts or sets of label
  // names) and the same series twice where the family does not merge them do: `err` then tells
  // every such problem, and `families` holds what could be gathered; or, in a part, the part is
  // left out (see Sink).
  Gathering Gather(Sink::Deadline deadline = {});

  // A gathering that requests arriving while it runs share: the first caller gathers (with its
  // deadline); a caller that comes while a gathering runs waits for that one and gets its
  // result, `joined` then set. So a result is never older than the gathering that was running
  // when its caller came, and the collectors run once for many concurrent scrapes. The
  // gathering's memory is recycled when the last holder lets go of it.
  struct SharedGathering {
    std::shared_ptr<const Gathering> gathering;
    bool joined = false;
  };
  SharedGathering GatherShared(Sink::Deadline deadline = {});

  // Takes back a gathering whose reply has been written, so that the next Gather reuses its
  // memory (within a bound: the arrays of an unusually large one are freed).
  void Recycle(Gathering&& g);

 private:
  // Keeps what it can of `buffers` for the next gathering.
  void keep(GatherBuffers&& buffers) KESTRIX_EXCLUDES(mu_);

  // One gathering under way for GatherShared, and those who wait for it.
  struct Flight {
    sync::Mutex mu;
    sync::CondVar done;
    std::shared_ptr<const Gathering> result KESTRIX_GUARDED_BY(mu);  // set once, when done
  };

  sync::Mutex mu_;
  std::vector<Collector*> collectors_ KESTRIX_GUARDED_BY(mu_);
  GatherBuffers spare_ KESTRIX_GUARDED_BY(mu_);
  // The GatherShared under way, if any.
  std::shared_ptr<Flight> flight_ KESTRIX_GUARDED_BY(mu_);
  // The sizes of the last gathering: the next one reserves that much at once, because a scrape
  // of a large map tends to look like the one before it.
  std::atomic<size_t> lastSamples_{0};
  std::atomic<size_t> lastLabels_{0};
  std::atomic<size_t> lastLabelText_{0};
  std::atomic<size_t> lastBuckets_{0};
};

}  // namespace kestrix::prom
