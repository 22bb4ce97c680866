// `SelfMetrics`: kestrix's own health as metrics, served beside the script's only when the
// operator asks for them (--web.enable-exporter-metrics): the build, the exporter process as the
// Prometheus client libraries describe a process, the bpftrace children and their maps. Without
// that switch the metrics path serves only what the bpftrace collectors produce, and this
// collector emits nothing. How each scrape's collection went comes with the collection itself
// (Scripts::ServeScrapeFigures), whatever the order of the collectors.
//
//   metrics::SelfMetrics self(scripts, reloads, {.version = "1.0.0", .revision = "3f2a..."});
//   collectors.Register(scripts);
//   collectors.Register(self);
//   if (exporterMetrics) { self.Enable(); scripts.ServeScrapeFigures(); }
//
// The names start with "kestrix_" or "process_", never with the script's "bpftrace_". Collect
// is safe from several threads (the reading of /proc is serialised by a lock of its own) and
// never waits for a collection from bpftrace; Enable is called before serving begins.
#pragma once

#include <atomic>
#include <chrono>
#include <span>
#include <string>

#include "internal/exporter/metric.hpp"
#include "internal/metrics/bpftrace.hpp"
#include "internal/metrics/scripts.hpp"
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

// How the last reloads of the configuration went, for kestrix's own metrics. Safe from any
// thread.
class ReloadStatus {
 public:
  // The start counts as the first successful load.
  explicit ReloadStatus(std::chrono::system_clock::time_point started) { Record(true, started); }
  void Record(bool successful, std::chrono::system_clock::time_point when);
  bool LastSuccessful() const { return successful_.load(std::memory_order_relaxed); }
  double LastSuccessSeconds() const { return lastSuccess_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> successful_{true};
  std::atomic<double> lastSuccess_{0};
};

class SelfMetrics : public exporter::Metric {
 public:
  // Reports on `scripts` and `reloads`, which must outlive this collector; the process figures
  // come from the proc file system at `procRoot` (this process's own entry, "self").
  SelfMetrics(const Scripts& scripts, const ReloadStatus& reloads, BuildInfo build,
              std::string procRoot = "/proc");
  SelfMetrics(const SelfMetrics&) = delete;
  SelfMetrics& operator=(const SelfMetrics&) = delete;

  // Turns the collector on; until then Collect emits nothing.
  void Enable() { enabled_.store(true, std::memory_order_relaxed); }

  // The build information, the process figures (left out, with a warning, when /proc cannot
  // be read), and for each script (labelled `script`) its bpftrace child and its maps' keys;
  // then how the last reload went. The figures of each script's collection come with the
  // collection itself (Scripts::ServeScrapeFigures).
  void Collect(prom::Sink& sink) override;

 private:
  void collectProcess(prom::Sink& sink);
  void collectBpftrace(prom::Sink& sink, const Kestrix& kestrix, std::string_view script,
                       bool down) const;
  void collectKeys(prom::Sink& sink, const Kestrix& kestrix, std::string_view script) const;
  // What the script's BPF programs cost and how full its maps are (pkg/bpfstats): the programs'
  // figures count while the entry holds the kernel's statistics on.
  void collectBpf(prom::Sink& sink, const Kestrix& kestrix, std::string_view script) const;
  // Hands over one sample, logging a sample the sink refuses.
  static void emit(prom::Sink& sink, const prom::Desc& desc, prom::ValueType type, double value,
                   std::span<const std::string_view> labels = {});

  const Scripts& scripts_;
  const ReloadStatus& reloads_;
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
  const prom::Desc bpftraceUp_;
  const prom::Desc bpftraceStartTime_;
  const prom::Desc bpftraceReadBytes_;
  const prom::Desc bpftraceReadLines_;
  const prom::Desc seriesDropped_;
  const prom::Desc seriesMerged_;
  const prom::Desc keysUnsplit_;
  const prom::Desc reloadSuccessful_;
  const prom::Desc reloadTime_;
  const prom::Desc programRuns_;
  const prom::Desc programSeconds_;
  const prom::Desc mapEntries_;
  const prom::Desc mapMaxEntries_;

  sync::Mutex procMu_;
  procfs::ProcessReader proc_ KESTRIX_GUARDED_BY(procMu_);
};

}  // namespace kestrix::metrics
