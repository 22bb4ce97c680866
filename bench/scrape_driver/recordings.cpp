#include "recordings.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string_view>

namespace kestrix::bench {

namespace {

constexpr std::string_view kProbeReport = R"({"type": "attached_probes", "data": {"probes": 12}})"
                                          "\n";

// Commands as a busy host shows them; keys pair one with a pid-like number.
constexpr std::array<std::string_view, 16> kComms = {
    "bash",    "sshd",       "kworker/u4:2", "systemd-journal", "containerd",   "node",
    "python3", "java",       "postgres",     "nginx",           "redis-server", "dockerd",
    "chronyd", "prometheus", "kubelet",      "rsyslogd"};

// A multiplier coprime with every power of ten: i -> i * kSpread mod n is a permutation, so keys
// come out unique and in no particular order, as bpftrace prints a hash map.
constexpr uint64_t kSpread = 7919;
constexpr uint64_t kPidBase = 1000000;
constexpr uint64_t kValueHash = 2654435761;
constexpr uint64_t kValueRange = 1000000007;

constexpr size_t kHistBuckets = 20;
// Series of one histogram beyond its buckets: +Inf, _sum and _count.
constexpr size_t kHistExtraSeries = 3;

// The i-th of n distinct keys, as JSON.
void AppendKey(std::string& out, uint64_t i, uint64_t n) {
  fmt::format_to(std::back_inserter(out), "\"{}/{}\"", kComms[(i * 7) % kComms.size()],
                 kPidBase + (i * kSpread) % n);
}

// The scenario whose definitions name a map that its dump never holds: the map of 1,000 keys
// is printed, the other is not. A collection must not wait for it.
constexpr std::string_view kEmptyMapScript = "emptymap";
constexpr size_t kEmptyMapKeys = 1000;
// Builds that still wait for a variable that is never printed take their whole line wait
// (5 s) per scrape: a few scrapes show it.
constexpr int kEmptyMapScrapes = 5;

uint64_t Value(uint64_t i) { return (i * kValueHash) % kValueRange; }

// {"min": .., "max": .., "count": ..} buckets of a power-of-two histogram, as hist() prints it.
void AppendHist(std::string& out, uint64_t seed, size_t buckets) {
  out.push_back('[');
  for (size_t b = 0; b < buckets; ++b) {
    uint64_t min = b == 0 ? 0 : uint64_t{1} << (b - 1);
    uint64_t max = b == 0 ? 0 : (uint64_t{1} << b) - 1;
    fmt::format_to(std::back_inserter(out), R"({}{{"min": {}, "max": {}, "count": {}}})",
                   b ? ", " : "", min, max, (seed * 31 + b * 17) % 97);
  }
  out.push_back(']');
}

void AppendMapLine(std::string& out, std::string_view var, size_t keys) {
  fmt::format_to(std::back_inserter(out), R"({{"type": "map", "data": {{"@{}": {{)", var);
  for (size_t i = 0; i < keys; ++i) {
    if (i) out.append(", ");
    AppendKey(out, i, keys);
    fmt::format_to(std::back_inserter(out), ": {}", Value(i));
  }
  out.append("}}}\n");
}

void AppendHistMapLine(std::string& out, std::string_view var, size_t keys, size_t buckets) {
  fmt::format_to(std::back_inserter(out), R"({{"type": "hist", "data": {{"@{}": {{)", var);
  for (size_t i = 0; i < keys; ++i) {
    if (i) out.append(", ");
    AppendKey(out, i, keys);
    out.append(": ");
    AppendHist(out, i, buckets);
  }
  out.append("}}}\n");
}

void AppendScalarLine(std::string& out, std::string_view var, uint64_t value) {
  fmt::format_to(std::back_inserter(out),
                 R"({{"type": "map", "data": {{"@{}": {}}}}})"
                 "\n",
                 var, value);
}

void AppendHistLine(std::string& out, std::string_view var, uint64_t seed, size_t buckets) {
  fmt::format_to(std::back_inserter(out), R"({{"type": "hist", "data": {{"@{}": )", var);
  AppendHist(out, seed, buckets);
  out.append("}}\n");
}

// The ten-variable script: four scalars, three small maps, two histograms, one histogram map.
constexpr size_t kSmallMapKeys = 8;
constexpr size_t kSmallHistBuckets = 10;
constexpr size_t kSmallHistMapKeys = 4;
constexpr size_t kSmallHistMapBuckets = 8;

std::string SmallScriptAnswer() {
  std::string out;
  AppendScalarLine(out, "calls", 1234567);
  AppendScalarLine(out, "errors", 42);
  AppendScalarLine(out, "inflight", 7);
  AppendScalarLine(out, "bytes_total", 987654321);
  AppendMapLine(out, "by_comm", kSmallMapKeys);
  AppendMapLine(out, "by_fd", kSmallMapKeys);
  AppendMapLine(out, "by_cpu", kSmallMapKeys);
  AppendHistLine(out, "read_lat", 1, kSmallHistBuckets);
  AppendHistLine(out, "write_lat", 2, kSmallHistBuckets);
  AppendHistMapLine(out, "lat_by_comm", kSmallHistMapKeys, kSmallHistMapBuckets);
  return out;
}

Scenario MapScenario(std::string name, std::string script, size_t keys) {
  return {std::move(name), std::move(script), "bytes:countermap", keys, keys + 1};
}

}  // namespace

std::string KeyText(uint64_t i, uint64_t n) {
  return fmt::format("{}/{}", kComms[(i * 7) % kComms.size()], kPidBase + (i * kSpread) % n);
}

std::vector<Scenario> Scenarios() {
  constexpr size_t kHistMapKeys = 10000;
  std::vector<Scenario> all;
  all.push_back({"10 vars", "small",
                 "calls:counter,errors:counter,inflight,bytes_total:counter,by_comm:countermap,"
                 "by_fd:map,by_cpu:countermap,read_lat:hist,write_lat:hist,lat_by_comm:histmap",
                 kSmallMapKeys,
                 4 + 3 * kSmallMapKeys + 2 * (kSmallHistBuckets + kHistExtraSeries) +
                     kSmallHistMapKeys * (kSmallHistMapBuckets + kHistExtraSeries) + 1});
  all.push_back(MapScenario("map 1k", "map1k", 1000));
  all.push_back(MapScenario("map 1k + empty map", std::string(kEmptyMapScript), kEmptyMapKeys));
  all.back().varDefs = "bytes:countermap,idle:countermap";
  all.back().scrapes = kEmptyMapScrapes;
  all.push_back(MapScenario("map 100k", "map100k", 100000));
  all.back().zstd = true;
  all.back().concurrent = true;
  all.push_back({"histmap 10k x 20", "histmap10k", "lat:histmap", kHistMapKeys,
                 kHistMapKeys * (kHistBuckets + kHistExtraSeries) + 1});
  all.back().zstd = true;
  all.push_back(MapScenario("map 1M", "map1m", 1000000));
  all.back().zstd = true;
  return all;
}

std::string Recording(const Scenario& s) {
  std::string out(kProbeReport);
  if (s.script == "small") {
    out.append(SmallScriptAnswer());
  } else if (s.script == "histmap10k") {
    AppendHistMapLine(out, "lat", s.keys, kHistBuckets);
  } else {
    AppendMapLine(out, "bytes", s.keys);
  }
  return out;
}

std::string WriteRecording(const Scenario& s, const std::string& dir) {
  const std::string path = dir + "/" + s.script + ".json";
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << Recording(s);
  file.close();
  std::ofstream script(ReplayScriptOf(path), std::ios::binary | std::ios::trunc);
  script << "// The scrape benchmark's script: replay_bpftrace answers with the recording named\n"
         << "// replay: " << path << "\n";
  script.close();
  return file && script ? path : std::string();
}

std::string ReplayScriptOf(const std::string& recording) {
  return recording.substr(0, recording.rfind('.')) + ".bt";
}

}  // namespace kestrix::bench
