// The metrics registry: holds collectors and gathers their samples into metric families.
//
//   prom::Registry registry;
//   if (auto err = registry.Register(collector)) ...;
//   prom::Gathering g = registry.Gather();   // families sorted by name; g.err when it failed
//
// Register during start-up; Gather may run on several threads at once.
#pragma once

#include <mutex>
#include <vector>

#include "pkg/errors/error.hpp"
#include "pkg/prom/collector.hpp"

namespace kestrix::prom {

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds a collector; the registry keeps a reference, so it must outlive the registry's use.
  errors::Error Register(Collector& collector);

 private:
  std::mutex mu_;
  std::vector<Collector*> collectors_;  // guarded by mu_
};

}  // namespace kestrix::prom
