// `SelfMetrics`: kestrix's own health as metrics, served beside the script's only when the
// operator asks for them (--web.enable-exporter-metrics): the build, the exporter process as the
// Prometheus client libraries describe a process, how this scrape's collection from bpftrace
// went, and the bpftrace child. Without that switch the metrics path serves only what the
// bpftrace collector produces, and this collector emits nothing.
//
//   metrics::SelfMetrics self(kestrix, {.version = "1.0.0", .revision = "3f2a..."});
//   collectors.Register(kestrix);
//   collectors.Register(self);   // after the bpftrace collector, whose collection it reports
//   if (exporterMetrics) self.Enable();
//
// The names start with "kestrix_" or "process_", never with the script's "bpftrace_". Collect
// is safe from several threads (the reading of /proc is serialised by a lock of its own) and
// never waits for a collection from bpftrace; Enable is called before serving begins.
#pragma once

#include <atomic>
#include <string>

#include "internal/exporter/metric.hpp"
#include "internal/metrics/bpftrace.hpp"
#include "pkg/procfs/process_stats.hpp"
#include "pkg/prom/collector.hpp"
#include "pkg/prom/desc.hpp"
#include "pkg/sync/mutex.hpp"

namespace kestrix::metrics {

// What kestrix_build_info tells of the program itself.
struct BuildInfo {
  std::string version;
  std::string revision;  // the git commit; "unknown" when the build did not know it
};

class SelfMetrics : public exporter::Metric {
 public:
  // Reports on `kestrix`, which must outlive this collector; the process figures come from
  // the proc file system at `procRoot` (this process's own entry, "self").
  SelfMetrics(const Kestrix& kestrix, BuildInfo build, std::string procRoot = "/proc");
  SelfMetrics(const SelfMetrics&) = delete;
  SelfMetrics& operator=(const SelfMetrics&) = delete;

  // Turns the collector on; until then Collect emits nothing.
  void Enable() { enabled_.store(true, std::memory_order_relaxed); }

  // The build information, the process figures (left out, with a warning, when /proc cannot
  // be read), this gathering's collection (when the bpftrace collector ran in the same
  // gathering before this one) and the bpftrace child.
  void Collect(prom::Sink& sink) override;

 private:
  void collectProcess(prom::Sink& sink);
  void collectScrape(prom::Sink& sink) const;
  void collectBpftrace(prom::Sink& sink) const;
  void collectKeys(prom::Sink& sink) const;
  // Hands over one sample without labels, logging a sample the sink refuses.
  static void emit(prom::Sink& sink, const prom::Desc& desc, prom::ValueType type, double value);
  // Hands over one counter labelled by a variable's name.
  static void emit(prom::Sink& sink, const prom::Desc& desc, double value,
                   std::string_view variable);

  const Kestrix& kestrix_;
  const BuildInfo build_;
  std::atomic<bool> enabled_{false};

  const prom::Desc buildInfo_;
  const prom::Desc cpuSeconds_;
  const prom::Desc residentBytes_;
  const prom::Desc virtualBytes_;
  const prom::Desc openFds_;
  const prom::Desc maxFds_;
  const prom::Desc startTime_;
  const prom::Desc threads_;
  const prom::Desc scrapeDuration_;
  const prom::Desc scrapeSuccess_;
  const prom::Desc bpftraceUp_;
  const prom::Desc bpftraceStartTime_;
  const prom::Desc bpftraceReadBytes_;
  const prom::Desc bpftraceReadLines_;
  const prom::Desc seriesDropped_;
  const prom::Desc keysUnsplit_;

  sync::Mutex procMu_;
  procfs::ProcessReader proc_ KESTRIX_GUARDED_BY(procMu_);
};

}  // namespace kestrix::metrics
