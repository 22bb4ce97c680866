// Gathers what one function emits, for encoder and handler tests.
#pragma once

#include <functional>

#include "fakes.hpp"
#include "pkg/prom/registry.hpp"

namespace kestrix::prom::testing {

inline Gathering GatherFrom(std::function<void(Sink&)> collect) {
  FuncCollector collector(std::move(collect));
  Registry registry;
  (void)registry.Register(collector);
  return registry.Gather();
}

}  // namespace kestrix::prom::testing
