// The scrape benchmark's driver: generates the recordings, measures every scenario on kestrix
// (and, when asked, on a baseline binary in the same run) and prints the table. bench/scrape
// builds it and runs it; see BENCHMARKS.md.
//
//   scrape_driver --kestrix build/kestrix --replay build/bench/replay_bpftrace
//                 [--baseline OLD_KESTRIX] [--only NAME] [--scale X] [--keep]
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "measure.hpp"
#include "proc_stats.hpp"
#include "recordings.hpp"
#include "simdjson_floor.hpp"

namespace kestrix::bench {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kMs = 1000.0;
constexpr int kSimdjsonRuns = 9;
constexpr double kMedian = 0.5;
constexpr double kP95 = 0.95;

constexpr std::string_view kUsage =
    "usage: scrape_driver --kestrix PATH --replay PATH [--baseline PATH] [--only NAME]\n"
    "                     [--scale X] [--keep]\n";

bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    std::string scale;
    if (a == "--kestrix") {
      if (!value(o.kestrix)) return false;
    } else if (a == "--baseline") {
      if (!value(o.baseline)) return false;
    } else if (a == "--replay") {
      if (!value(o.replay)) return false;
    } else if (a == "--only") {
      if (!value(o.only)) return false;
    } else if (a == "--scale") {
      if (!value(scale)) return false;
      o.scale = std::stod(scale);
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      return false;
    }
  }
  return !o.kestrix.empty() && !o.replay.empty();
}

struct Row {
  const Scenario* scenario;
  Measurement m;
  double simdjson = 0;  // seconds
};

std::string Ms(double seconds) { return fmt::format("{:.2f}", seconds * kMs); }

void PrintTable(const std::string& title, const std::vector<Row>& rows) {
  fmt::print("\n{}\n\n", title);
  fmt::print(
      "| scenario | series | gzip | scrapes | median ms | p95 ms | reply bytes | CPU ms/scrape | "
      "page faults/scrape | "
      "peak RSS MiB | idle RSS MiB | idle CPU ms/s | /healthz p95 ms (n) | simdjson ms | "
      "median / simdjson | gzip alone ms |\n");
  fmt::print("|---|--:|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n");
  for (const Row& row : rows) {
    const Measurement& m = row.m;
    if (!m.error.empty()) {
      fmt::print("| {} | FAILED: {} |\n", row.scenario->name, m.error);
      continue;
    }
    for (bool gzip : {false, true}) {
      const ModeResult& r = gzip ? m.gzip : m.plain;
      double median = Quantile(r.seconds, kMedian);
      double ratio = row.simdjson > 0 ? median / row.simdjson : 0.0;
      // What belongs to the whole run is shown on its first row only.
      std::string shared = fmt::format("| | | | | | {:.1f} | {} |", ratio, Ms(m.gzipAloneSeconds));
      if (!gzip) {
        shared =
            fmt::format("| {:.1f} | {:.1f} | {:.1f} | {} ({}) | {} | {:.1f} | |", m.peakRss / kMiB,
                        m.idleRss / kMiB, m.idleCpuSeconds * kMs / m.idleSeconds,
                        Ms(Quantile(m.healthz, kP95)), m.healthz.size(), Ms(row.simdjson), ratio);
      }
      double scrapes = static_cast<double>(r.seconds.size());
      fmt::print("| {} | {} | {} | {} | {} | {} | {} | {} | {:.0f} {}\n",
                 gzip ? "" : row.scenario->name, gzip ? "" : std::to_string(row.scenario->series),
                 gzip ? "yes" : "no", r.seconds.size(), Ms(median), Ms(Quantile(r.seconds, kP95)),
                 r.replyBytes, Ms(r.cpuSeconds / scrapes), r.minorFaults / scrapes, shared);
    }
  }
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

void PrintRatios(const std::vector<Row>& now, const std::vector<Row>& base) {
  fmt::print("\nkestrix / baseline, measured in this run (below 1 is better)\n\n");
  fmt::print(
      "| scenario | median | median gzip | p95 | p95 gzip | CPU/scrape | CPU/scrape gzip | "
      "peak RSS |\n");
  fmt::print("|---|--:|--:|--:|--:|--:|--:|--:|\n");
  for (size_t i = 0; i < now.size() && i < base.size(); ++i) {
    const Measurement& a = now[i].m;
    const Measurement& b = base[i].m;
    if (!a.error.empty() || !b.error.empty()) continue;
    auto q = [](const ModeResult& r, double p) { return Quantile(r.seconds, p); };
    auto cpu = [](const ModeResult& r) {
      return r.cpuSeconds / static_cast<double>(r.seconds.size());
    };
    fmt::print("| {} | {:.2f} | {:.2f} | {:.2f} | {:.2f} | {:.2f} | {:.2f} | {:.2f} |\n",
               now[i].scenario->name, Ratio(q(a.plain, kMedian), q(b.plain, kMedian)),
               Ratio(q(a.gzip, kMedian), q(b.gzip, kMedian)),
               Ratio(q(a.plain, kP95), q(b.plain, kP95)), Ratio(q(a.gzip, kP95), q(b.gzip, kP95)),
               Ratio(cpu(a.plain), cpu(b.plain)), Ratio(cpu(a.gzip), cpu(b.gzip)),
               Ratio(static_cast<double>(a.peakRss), static_cast<double>(b.peakRss)));
  }
}

int Run(const Options& options) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrix-scrape-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    fmt::print(stderr, "scrape_driver: cannot create a temporary folder\n");
    return 1;
  }
  const std::string dir = pattern;
  fmt::print("machine: {}\n", MachineSummary());
  fmt::print("load average at start: {}\n", LoadAverage());
  fmt::print("recordings and logs: {}{}\n", dir, options.keep ? "" : " (removed at the end)");

  std::vector<Scenario> scenarios = Scenarios();
  std::vector<Row> rows, baseRows;
  bool failed = false;
  for (const Scenario& s : scenarios) {
    if (!options.only.empty() && s.script.find(options.only) == std::string::npos) continue;
    std::string recording = WriteRecording(s, dir);
    if (recording.empty()) {
      fmt::print(stderr, "scrape_driver: cannot write the recording of {}\n", s.name);
      return 1;
    }
    fmt::print(stderr, "measuring {} ({:.1f} MiB of bpftrace output)...\n", s.name,
               std::filesystem::file_size(recording) / kMiB);
    double floor = SimdjsonSeconds(recording, kSimdjsonRuns);
    // The baseline first, then the binary under test, so both meet similar conditions.
    if (!options.baseline.empty()) {
      std::string runDir = dir + "/" + s.script + ".baseline";
      std::filesystem::create_directories(runDir);
      baseRows.push_back(
          {&s, MeasureScenario(options, s, recording, options.baseline, runDir), floor});
      failed |= !baseRows.back().m.error.empty();
    }
    std::string runDir = dir + "/" + s.script + ".run";
    std::filesystem::create_directories(runDir);
    rows.push_back({&s, MeasureScenario(options, s, recording, options.kestrix, runDir), floor});
    failed |= !rows.back().m.error.empty();
  }

  PrintTable(fmt::format("kestrix: {}", options.kestrix), rows);
  if (!options.baseline.empty()) {
    PrintTable(fmt::format("baseline: {}", options.baseline), baseRows);
    PrintRatios(rows, baseRows);
  }
  fmt::print(
      "\nTimes are client-side over one keep-alive loopback connection; CPU is the exporter's "
      "user+system time from /proc (resolution {:.0f} ms over all scrapes of a row); simdjson "
      "is reading the recording from a file and parsing it alone; gzip alone is libdeflate at "
      "level 6 on the uncompressed reply, in the driver.\n",
      CpuTick() * kMs);
  fmt::print("load average at end: {}\n", LoadAverage());
  if (!options.keep) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace kestrix::bench

int main(int argc, char** argv) {
  kestrix::bench::Options options;
  if (!kestrix::bench::ParseArgs(argc, argv, options)) {
    std::fputs(kestrix::bench::kUsage.data(), stderr);
    return 2;
  }
  return kestrix::bench::Run(options);
}
