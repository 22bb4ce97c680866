#include "internal/metrics/self_metrics.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string_view>

#include "pkg/logger/logger.hpp"

namespace kestrix::metrics {
namespace {

// The process metrics carry the names and help texts of the Prometheus client libraries, so
// that dashboards and alerts made for any exporter's process work on kestrix's too.
constexpr const char* kCpuSecondsName = "process_cpu_seconds_total";
constexpr const char* kCpuSecondsHelp = "Total user and system CPU time spent in seconds.";
constexpr const char* kResidentName = "process_resident_memory_bytes";
constexpr const char* kResidentHelp = "Resident memory size in bytes.";
constexpr const char* kVirtualName = "process_virtual_memory_bytes";
constexpr const char* kVirtualHelp = "Virtual memory size in bytes.";
constexpr const char* kOpenFdsName = "process_open_fds";
constexpr const char* kOpenFdsHelp = "Number of open file descriptors.";
constexpr const char* kMaxFdsName = "process_max_fds";
constexpr const char* kMaxFdsHelp = "Maximum number of open file descriptors.";
constexpr const char* kStartTimeName = "process_start_time_seconds";
constexpr const char* kStartTimeHelp = "Start time of the process since unix epoch in seconds.";
constexpr const char* kThreadsName = "process_threads";
constexpr const char* kThreadsHelp = "Number of OS threads in the process.";

constexpr const char* kBuildInfoName = "kestrix_build_info";
constexpr const char* kBuildInfoHelp =
    "A metric with a constant '1' value labeled by the version and revision kestrix was built "
    "from and the version of the bpftrace it runs.";
constexpr const char* kScrapeDurationName = "kestrix_scrape_duration_seconds";
constexpr const char* kScrapeDurationHelp =
    "Duration of this scrape's collection from bpftrace, from its signal to the end of its dump.";
constexpr const char* kScrapeSuccessName = "kestrix_scrape_success";
constexpr const char* kScrapeSuccessHelp =
    "Whether this scrape's collection read bpftrace's whole answer (1) or stopped short (0).";
constexpr const char* kUpName = "kestrix_bpftrace_up";
constexpr const char* kUpHelp = "Whether the bpftrace child runs (1) or not (0).";
constexpr const char* kBpftraceStartName = "kestrix_bpftrace_start_time_seconds";
constexpr const char* kBpftraceStartHelp =
    "Start time of the bpftrace child since unix epoch in seconds.";
constexpr const char* kReadBytesName = "kestrix_bpftrace_read_bytes_total";
constexpr const char* kReadBytesHelp = "Bytes kestrix read from the output of bpftrace.";
constexpr const char* kReadLinesName = "kestrix_bpftrace_read_lines_total";
constexpr const char* kReadLinesHelp = "Lines kestrix read from the output of bpftrace.";

constexpr const char* kSeriesDroppedName = "kestrix_series_dropped_total";
constexpr const char* kSeriesDroppedHelp =
    "Series of a map beyond its max_series since kestrix started, by scrape: summed into its "
    "overflow series, or left out.";
constexpr const char* kKeysUnsplitName = "kestrix_keys_unsplit_total";
constexpr const char* kKeysUnsplitHelp =
    "Keys of a map that could not be split into its labels without guessing since kestrix "
    "started, by scrape: served whole in the first label.";
constexpr const char* kVariableLabel = "variable";

double Seconds(std::chrono::system_clock::time_point when) {
  return std::chrono::duration<double>(when.time_since_epoch()).count();
}

}  // namespace

SelfMetrics::SelfMetrics(const Kestrix& kestrix, BuildInfo build, std::string procRoot)
    : kestrix_(kestrix),
      build_(std::move(build)),
      buildInfo_(kBuildInfoName, kBuildInfoHelp, {"version", "revision", "bpftrace_version"}),
      cpuSeconds_(kCpuSecondsName, kCpuSecondsHelp, {}),
      residentBytes_(kResidentName, kResidentHelp, {}),
      virtualBytes_(kVirtualName, kVirtualHelp, {}),
      openFds_(kOpenFdsName, kOpenFdsHelp, {}),
      maxFds_(kMaxFdsName, kMaxFdsHelp, {}),
      startTime_(kStartTimeName, kStartTimeHelp, {}),
      threads_(kThreadsName, kThreadsHelp, {}),
      scrapeDuration_(kScrapeDurationName, kScrapeDurationHelp, {}),
      scrapeSuccess_(kScrapeSuccessName, kScrapeSuccessHelp, {}),
      bpftraceUp_(kUpName, kUpHelp, {}),
      bpftraceStartTime_(kBpftraceStartName, kBpftraceStartHelp, {}),
      bpftraceReadBytes_(kReadBytesName, kReadBytesHelp, {}),
      bpftraceReadLines_(kReadLinesName, kReadLinesHelp, {}),
      seriesDropped_(kSeriesDroppedName, kSeriesDroppedHelp, {kVariableLabel}),
      keysUnsplit_(kKeysUnsplitName, kKeysUnsplitHelp, {kVariableLabel}),
      proc_(std::move(procRoot)) {}

void SelfMetrics::Collect(prom::Sink& sink) {
  if (!enabled_.load(std::memory_order_relaxed)) return;
  const std::array<std::string_view, 3> labels = {build_.version, build_.revision,
                                                  kestrix_.BpftraceVersion()};
  if (errors::Error err = sink.Emit(buildInfo_, prom::ValueType::kGauge, 1, labels)) {
    logger::Errorf("Cannot build metric {}: {}", buildInfo_.fqName(), err);
  }
  collectProcess(sink);
  collectScrape(sink);
  collectBpftrace(sink);
  collectKeys(sink);
}

void SelfMetrics::collectKeys(prom::Sink& sink) const {
  for (const Kestrix::KeyCounts& counts : kestrix_.Keys()) {
    const std::string_view variable = counts.variable;
    if (counts.bounded) emit(sink, seriesDropped_, static_cast<double>(counts.dropped), variable);
    if (counts.split) emit(sink, keysUnsplit_, static_cast<double>(counts.unsplit), variable);
  }
}

void SelfMetrics::emit(prom::Sink& sink, const prom::Desc& desc, double value,
                       std::string_view variable) {
  if (errors::Error err = sink.Emit(desc, prom::ValueType::kCounter, value, {&variable, 1})) {
    logger::Errorf("Cannot build metric {}: {}", desc.fqName(), err);
  }
}

void SelfMetrics::collectProcess(prom::Sink& sink) {
  errors::Result<procfs::ProcessStats> read = [this] {
    sync::MutexLock lock(procMu_);
    return proc_.Read();
  }();
  if (!read.ok()) {
    logger::Warnf("Cannot read the exporter's process metrics: {}", read.error());
    return;
  }
  const procfs::ProcessStats& stats = read.value();
  emit(sink, cpuSeconds_, prom::ValueType::kCounter, stats.cpuSeconds);
  emit(sink, residentBytes_, prom::ValueType::kGauge, static_cast<double>(stats.residentBytes));
  emit(sink, virtualBytes_, prom::ValueType::kGauge, static_cast<double>(stats.virtualBytes));
  emit(sink, openFds_, prom::ValueType::kGauge, static_cast<double>(stats.openFds));
  emit(sink, maxFds_, prom::ValueType::kGauge, stats.maxFds);
  emit(sink, startTime_, prom::ValueType::kGauge, stats.startTimeSeconds);
  emit(sink, threads_, prom::ValueType::kGauge, static_cast<double>(stats.threads));
}

void SelfMetrics::collectScrape(prom::Sink& sink) const {
  // Another gathering's collection tells nothing of this one: rather no figure than a wrong one.
  // The metrics handler runs one gathering at a time, so this happens only to gatherings made
  // elsewhere at the same time.
  std::optional<Kestrix::CollectionOutcome> outcome = kestrix_.CollectionFor(sink);
  if (!outcome) return;
  emit(sink, scrapeDuration_, prom::ValueType::kGauge,
       std::chrono::duration<double>(outcome->duration).count());
  emit(sink, scrapeSuccess_, prom::ValueType::kGauge, outcome->complete ? 1 : 0);
}

void SelfMetrics::collectBpftrace(prom::Sink& sink) const {
  const Kestrix::BpftraceStats child = kestrix_.Bpftrace();
  emit(sink, bpftraceUp_, prom::ValueType::kGauge, child.running ? 1 : 0);
  if (child.startTime) {
    emit(sink, bpftraceStartTime_, prom::ValueType::kGauge, Seconds(*child.startTime));
  }
  emit(sink, bpftraceReadBytes_, prom::ValueType::kCounter, static_cast<double>(child.readBytes));
  emit(sink, bpftraceReadLines_, prom::ValueType::kCounter, static_cast<double>(child.readLines));
}

void SelfMetrics::emit(prom::Sink& sink, const prom::Desc& desc, prom::ValueType type,
                       double value) {
  if (errors::Error err = sink.Emit(desc, type, value, {})) {
    logger::Errorf("Cannot build metric {}: {}", desc.fqName(), err);
  }
}

}  // namespace kestrix::metrics
