// The exporter's list of collectors: a `Registry` of `Metric` values, which is itself one
// collector of the metrics registry. The program's entry makes the one Registry, registers the
// collectors it owns, and hands it to the set-up.
//
//   exporter::Registry collectors;
//   collectors.Register(kestrix);                            // before set-up
//   exporter::RegisterPrometheus(promRegistry, collectors);  // every gathering collects the list
//
// Safe from any thread: registration takes the lock exclusively, reading takes it shared.
#pragma once

#include <vector>

#include "internal/exporter/metric.hpp"
#include "pkg/prom/collector.hpp"
#include "pkg/prom/registry.hpp"
#include "pkg/sync/shared_mutex.hpp"

namespace kestrix::exporter {

class Registry : public prom::Collector {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Appends `metric`, which must live as long as the registry is used. No duplicate test.
  void Register(Metric& metric);

  // The registered collectors, in registration order, as they are now.
  std::vector<Metric*> GetMetrics() const;

  // Announces nothing: the metrics registry then examines no descriptor at registration, and
  // examines samples only as they are gathered.
  void Describe(const prom::DescSink& sink) const override;

  // Calls Collect of every registered collector, in order, on the calling thread, with `sink`.
  void Collect(prom::Sink& sink) override;

  // Tells every registered collector, in order.
  void Gathered(const prom::Gathering& gathering) override;

 private:
  mutable sync::SharedMutex mu_;
  std::vector<Metric*> metrics_ KESTRIX_GUARDED_BY(mu_);
};

// Registers `collectors` into `promRegistry` as one collector; both must outlive its use. A
// registry that describes nothing is always accepted; should it be refused, the error says so,
// and the program cannot serve any metric.
[[nodiscard]] errors::Error RegisterPrometheus(prom::Registry& promRegistry, Registry& collectors);

}  // namespace kestrix::exporter
