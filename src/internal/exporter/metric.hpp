// `Metric`: a collector in the exporter's own list (the exporter `Registry`). Every gathering of
// the metrics registry reaches each listed Metric through the exporter Registry.
//
//   class MyCollector : public exporter::Metric {
//     void Collect(prom::Sink& sink) override { ... sink.Emit(...); }
//   };
//
// Collect may be called by several gatherings at once; an implementation serialises itself.
#pragma once

#include "pkg/prom/collector.hpp"
#include "pkg/prom/gathering.hpp"

namespace kestrix::exporter {

class Metric {
 public:
  virtual ~Metric() = default;
  // Hands this collector's samples to `sink`, one at a time, as they are built.
  virtual void Collect(prom::Sink& sink) = 0;
  // What became of the samples once the gathering was sorted (see prom::Collector::Gathered).
  virtual void Gathered(const prom::Gathering& gathering) { (void)gathering; }
};

}  // namespace kestrix::exporter
