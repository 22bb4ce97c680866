/*
 * Turns figures read at scrape time into Prometheus samples: the exporter's own process, each
 * script's bpftrace child, that child's BPF programs and maps, and the last configuration reload.
 * Collect does nothing until the collector is enabled; then it walks a copy of the scripts' member
 * list and passes each collector through three helpers, which label their samples with the
 * script's name. Every sample but the build information goes through one emit function, which
 * repairs label text and logs a refusal. A source that cannot be read costs only its own samples,
 * and the rest of the scrape goes on.
 */
#include "internal/metrics/self_metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string_view>

#include "pkg/bpfstats/process_bpf.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/utf8/repair.hpp"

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
constexpr const char* kSeriesMergedName = "kestrix_series_merged_total";
constexpr const char* kSeriesMergedHelp =
    "Series of a map merged into another with the same labels since kestrix started, by scrape: "
    "keys that gave one label set, their values summed or the last one served.";
constexpr const char* kKeysUnsplitName = "kestrix_keys_unsplit_total";
constexpr const char* kKeysUnsplitHelp =
    "Keys of a map that could not be split into its labels without guessing since kestrix "
    "started, by scrape: served whole in the first label.";
constexpr const char* kReloadSuccessfulName = "kestrix_config_last_reload_successful";
constexpr const char* kReloadSuccessfulHelp =
    "Whether the last configuration reload attempt was successful.";
constexpr const char* kReloadTimeName = "kestrix_config_last_reload_success_timestamp_seconds";
constexpr const char* kReloadTimeHelp = "Timestamp of the last successful configuration reload.";
constexpr const char* kProgramRunsName = "kestrix_bpf_program_runs_total";
constexpr const char* kProgramRunsHelp =
    "Times the BPF programs of a script's probe ran, while kestrix has the kernel count them.";
constexpr const char* kProgramSecondsName = "kestrix_bpf_program_run_seconds_total";
constexpr const char* kProgramSecondsHelp =
    "Time the BPF programs of a script's probe ran, while kestrix has the kernel count it.";
constexpr const char* kMapEntriesName = "kestrix_bpf_map_entries";
constexpr const char* kMapEntriesHelp =
    "Entries a script's BPF map holds: its keys, or all its slots for an array.";
constexpr const char* kMapMaxEntriesName = "kestrix_bpf_map_max_entries";
constexpr const char* kMapMaxEntriesHelp = "Entries a script's BPF map can hold.";
// Shared by all the per-script metrics, so that a query can join them on the same label name.
constexpr const char* kVariableLabel = "variable";
constexpr const char* kScriptLabel = "script";
constexpr const char* kProbeLabel = "probe";
constexpr const char* kMapLabel = "map";
constexpr double kNanosPerSecond = 1e9;

// Keeps the fraction of a second, since the duration is converted to a double and not to whole
// seconds: 1500 ms after the epoch gives 1.5.
double Seconds(std::chrono::system_clock::time_point when) {
  return std::chrono::duration<double>(when.time_since_epoch()).count();
}

}  // namespace

// The label names given to each Desc here fix the order of the values at its emit call. The
// collecting methods pass bare values by position, so {script, variable} here must match {script,
// counts.variable} in collectKeys; changing the order on one side alone still compiles and puts
// values under the wrong names.
SelfMetrics::SelfMetrics(const Scripts& scripts, const ReloadStatus& reloads, BuildInfo build,
                         std::string procRoot)
    : scripts_(scripts),
      reloads_(reloads),
      build_(std::move(build)),
      buildInfo_(kBuildInfoName, kBuildInfoHelp, {"version", "revision", "bpftrace_version"}),
      cpuSeconds_(kCpuSecondsName, kCpuSecondsHelp, {}),
      residentBytes_(kResidentName, kResidentHelp, {}),
      virtualBytes_(kVirtualName, kVirtualHelp, {}),
      openFds_(kOpenFdsName, kOpenFdsHelp, {}),
      maxFds_(kMaxFdsName, kMaxFdsHelp, {}),
      startTime_(kStartTimeName, kStartTimeHelp, {}),
      threads_(kThreadsName, kThreadsHelp, {}),
      bpftraceUp_(kUpName, kUpHelp, {kScriptLabel}),
      bpftraceStartTime_(kBpftraceStartName, kBpftraceStartHelp, {kScriptLabel}),
      bpftraceReadBytes_(kReadBytesName, kReadBytesHelp, {kScriptLabel}),
      bpftraceReadLines_(kReadLinesName, kReadLinesHelp, {kScriptLabel}),
      seriesDropped_(kSeriesDroppedName, kSeriesDroppedHelp, {kScriptLabel, kVariableLabel}),
      seriesMerged_(kSeriesMergedName, kSeriesMergedHelp, {kScriptLabel, kVariableLabel}),
      keysUnsplit_(kKeysUnsplitName, kKeysUnsplitHelp, {kScriptLabel, kVariableLabel}),
      reloadSuccessful_(kReloadSuccessfulName, kReloadSuccessfulHelp, {}),
      reloadTime_(kReloadTimeName, kReloadTimeHelp, {}),
      programRuns_(kProgramRunsName, kProgramRunsHelp, {kScriptLabel, kProbeLabel}),
      programSeconds_(kProgramSecondsName, kProgramSecondsHelp, {kScriptLabel, kProbeLabel}),
      mapEntries_(kMapEntriesName, kMapEntriesHelp, {kScriptLabel, kMapLabel}),
      mapMaxEntries_(kMapMaxEntriesName, kMapMaxEntriesHelp, {kScriptLabel, kMapLabel}),
      proc_(std::move(procRoot)) {}

void SelfMetrics::Collect(prom::Sink& sink) {
  // Relaxed order is enough because the flag guards no other data: everything read below is fixed
  // at construction or has its own synchronisation.
  if (!enabled_.load(std::memory_order_relaxed)) return;
  // Held in a local because the label array stores only views; a view of the returned temporary
  // would dangle by the time the sample is emitted.
  const std::string bpftraceVersion = scripts_.BpftraceVersion();
  const std::array<std::string_view, 3> labels = {build_.version, build_.revision, bpftraceVersion};
  if (errors::Error err = sink.Emit(buildInfo_, prom::ValueType::kGauge, 1, labels)) {
    logger::Errorf("Cannot build metric {}: {}", buildInfo_.fqName(), err);
  }
  collectProcess(sink);
  // Members returns its list by value, and each entry shares ownership of its collector, so a
  // collector that an Apply takes out of the set meanwhile stays alive until this loop is done
  // with it.
  for (const Scripts::Member& member : scripts_.Members()) {
    const Kestrix& kestrix = *member.collector;
    const std::string_view script = kestrix.scriptName();
    collectBpftrace(sink, kestrix, script, member.down);
    collectKeys(sink, kestrix, script);
    collectBpf(sink, kestrix, script);
  }
  emit(sink, reloadSuccessful_, prom::ValueType::kGauge, reloads_.LastSuccessful() ? 1 : 0);
  emit(sink, reloadTime_, prom::ValueType::kGauge, reloads_.LastSuccessSeconds());
}

void SelfMetrics::collectKeys(prom::Sink& sink, const Kestrix& kestrix,
                              std::string_view script) const {
  for (const Kestrix::KeyCounts& counts : kestrix.Keys()) {
    const std::array<std::string_view, 2> labels = {script, counts.variable};
    // A bounded map gets its sample even while the count is 0, so the counter has a starting point
    // to grow from; a map without a bound gets no series at all. With bounded true, split false,
    // dropped 0 and merged 3, this loop emits dropped 0 and merged 3, and nothing for unsplit
    // keys.
    if (counts.bounded) {
      emit(sink, seriesDropped_, prom::ValueType::kCounter, static_cast<double>(counts.dropped),
           labels);
    }
    if (counts.split) {
      emit(sink, keysUnsplit_, prom::ValueType::kCounter, static_cast<double>(counts.unsplit),
           labels);
    }
    // Emitted without a condition, unlike the two above: this count is served for each variable
    // listed, bounded or split or not.
    emit(sink, seriesMerged_, prom::ValueType::kCounter, static_cast<double>(counts.merged),
         labels);
  }
}

void SelfMetrics::collectProcess(prom::Sink& sink) {
  // The lambda is called at once and limits the lock to the read itself. The result is returned by
  // value, so the samples below are emitted without the lock, and a slow sink cannot hold up
  // another scrape's read.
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

void SelfMetrics::collectBpftrace(prom::Sink& sink, const Kestrix& kestrix, std::string_view script,
                                  bool down) const {
  const Kestrix::BpftraceStats child = kestrix.Bpftrace();
  const std::array<std::string_view, 1> labels = {script};
  // Up needs both conditions: a child that still runs but is marked down, and so is left out of
  // the reply, counts as 0.
  emit(sink, bpftraceUp_, prom::ValueType::kGauge, child.running && !down ? 1 : 0, labels);
  // Without a start time the sample is left out, as a 0 would read as a start in 1970.
  if (child.startTime) {
    emit(sink, bpftraceStartTime_, prom::ValueType::kGauge, Seconds(*child.startTime), labels);
  }
  emit(sink, bpftraceReadBytes_, prom::ValueType::kCounter, static_cast<double>(child.readBytes),
       labels);
  emit(sink, bpftraceReadLines_, prom::ValueType::kCounter, static_cast<double>(child.readLines),
       labels);
}

void SelfMetrics::collectBpf(prom::Sink& sink, const Kestrix& kestrix,
                             std::string_view script) const {
  const std::optional<pid_t> pid = kestrix.Bpftrace().pid;
  // Without a pid there is no child to ask about, so the script simply has no BPF samples in this
  // scrape, and nothing is logged.
  if (!pid) return;
  errors::Result<bpfstats::ProcessBpf> read = scripts_.ReadBpf(*pid);
  if (!read.ok()) {
    logger::Warnf("Cannot read the BPF programs of script {}: {}", script, read.error());
    return;
  }
  // Programs that share a probe's label belong together under it (bpftrace names a program
  // after its probe, which the kernel cuts short).
  std::map<std::string, std::pair<uint64_t, uint64_t>> probes;
  for (const bpfstats::ProgramStats& program : read.value().programs) {
    // The first use of a probe creates its pair as {0, 0}, and later programs add to it. Two
    // programs of one probe with 3 and 4 runs, 1000 and 2000 ns, become a single entry of 7 runs
    // and 3000 ns. Emitting them one by one would give two samples with identical labels.
    auto& [runs, nanos] = probes[program.probe];
    runs += program.runs;
    nanos += program.runNanos;
  }
  for (const auto& [probe, figures] : probes) {
    const std::array<std::string_view, 2> labels = {script, probe};
    emit(sink, programRuns_, prom::ValueType::kCounter, static_cast<double>(figures.first), labels);
    // The sum stays in whole nanoseconds until this one division, so no rounding builds up over
    // the programs: 3000 ns is served as 0.000003.
    emit(sink, programSeconds_, prom::ValueType::kCounter,
         static_cast<double>(figures.second) / kNanosPerSecond, labels);
  }
  // Maps by name; one whose name another took already is told apart by its id.
  std::map<std::string, const bpfstats::MapStats*> maps;
  for (const bpfstats::MapStats& map : read.value().maps) {
    std::string name = map.name;
    // The first map listed keeps the plain name and a later one gets its id: two maps called
    // "start" with ids 7 and 9 become "start" and "start#9". Without the suffix, emplace would
    // leave the second one out.
    if (maps.contains(name)) name += fmt::format("#{}", map.id);
    // Stores a pointer into the result of the read, so `read` must stay alive and unchanged until
    // the loop below has finished.
    maps.emplace(std::move(name), &map);
  }
  for (const auto& [name, map] : maps) {
    const std::array<std::string_view, 2> labels = {script, name};
    // A map whose entries were not counted gets no entries sample, since a 0 would look like an
    // empty map; its capacity is still served.
    if (map->entriesKind != bpfstats::EntryCount::kNone) {
      emit(sink, mapEntries_, prom::ValueType::kGauge, static_cast<double>(map->entries), labels);
    }
    emit(sink, mapMaxEntries_, prom::ValueType::kGauge, static_cast<double>(map->maxEntries),
         labels);
  }
}

// Returns nothing to the caller: a refused sample is logged and the scrape carries on with the
// next one.
void SelfMetrics::emit(prom::Sink& sink, const prom::Desc& desc, prom::ValueType type, double value,
                       std::span<const std::string_view> labels) {
  // A probe's or a map's name, as the kernel tells it, may hold a path that is not UTF-8: served
  // repaired, like every label value.
  std::vector<std::string> repaired;
  // Both vectors are declared outside the branch because `labels` may end up pointing into them
  // and must remain valid until Emit returns. They stay empty, and allocate nothing, when the
  // labels are already valid or there are none.
  std::vector<std::string_view> views;
  if (!std::all_of(labels.begin(), labels.end(), utf8::IsValid)) {
    for (std::string_view label : labels) repaired.push_back(utf8::Repaired(label));
    // The views are taken only once `repaired` is complete: a push_back that reallocates moves the
    // strings, and views taken earlier could dangle.
    views.assign(repaired.begin(), repaired.end());
    labels = views;
  }
  if (errors::Error err = sink.Emit(desc, type, value, labels)) {
    logger::Errorf("Cannot build metric {}: {}", desc.fqName(), err);
  }
}

void ReloadStatus::Record(bool successful, std::chrono::system_clock::time_point when) {
  successful_.store(successful, std::memory_order_relaxed);
  // A failed reload changes only the flag, so the time goes on naming the last good load: a
  // success at 100 s followed by a failure at 160 s is served as successful 0 with timestamp 100.
  if (successful) lastSuccess_.store(Seconds(when), std::memory_order_relaxed);
}

}  // namespace kestrix::metrics
