/*
 * Fans each gathering out to the listed collectors in registration order, working on copies of the
 * pointer list.
 */
#include "internal/exporter/registry.hpp"

namespace kestrix::exporter {

void Registry::Register(Metric& metric) {
  sync::MutexLock lock(mu_);
  metrics_.push_back(&metric);
}

std::vector<Metric*> Registry::GetMetrics() const {
  sync::SharedLock lock(mu_);
  return metrics_;
}

void Registry::Describe(const prom::DescSink&) const {}

void Registry::Collect(prom::Sink& sink) {
  // A snapshot, so that no lock is held while the collectors run.
  for (Metric* metric : GetMetrics()) metric->Collect(sink);
}

// Takes a fresh copy, so a metric registered after Collect took its own can be told of a gathering
// it gave no samples to.
void Registry::Gathered(const prom::Gathering& gathering) {
  for (Metric* metric : GetMetrics()) metric->Gathered(gathering);
}

errors::Error RegisterPrometheus(prom::Registry& promRegistry, Registry& collectors) {
  // An Error tests true when it holds a failure; success falls through to the empty one.
  if (errors::Error err = promRegistry.Register(collectors)) {
    return errors::Errorf("cannot register the exporter's collectors: {}", err);
  }
  return {};
}

}  // namespace kestrix::exporter
