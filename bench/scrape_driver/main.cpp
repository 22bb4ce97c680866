// The scrape benchmark's driver: generates the recordings, measures every scenario on kestrix
// (and, when asked, on a baseline binary and on the client_golang peer exporter in the same
// run), then the real bpftrace when it can, and prints the tables. bench/scrape builds it and
// runs it; see BENCHMARKS.md.
//
//   scrape_driver --kestrix build/kestrix --replay build/bench/replay_bpftrace
//                 [--baseline OLD_KESTRIX] [--peer build/bench/go/peer_golang] [--only NAME]
//                 [--scale X] [--keep]
//
// --only takes any piece of a script name: "map100k" (with its concurrent scrapers), "real100k"
// or "real1k" (the real bpftrace of each version found, which needs root; "real" for both),
// "emptymap", ...
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "http_client.hpp"
#include "measure.hpp"
#include "proc_stats.hpp"
#include "real_bpftrace.hpp"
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
    "usage: scrape_driver --kestrix PATH --replay PATH [--baseline PATH] [--peer PATH]\n"
    "                     [--only NAME] [--scale X] [--keep]\n";

// Fills `o` from the command line and returns false for an unknown option, an option whose value
// is missing, or a missing --kestrix or --replay; main then prints the usage text.
bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Takes the next argument as the option's value and advances i past it, so the loop does not
    // read the value as an option. When the option is the last argument it returns false and
    // leaves `into` alone.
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
    } else if (a == "--peer") {
      if (!value(o.peer)) return false;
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
  // Points into the scenario vector held by Run, which must outlive the rows and must not grow
  // while they exist. PrintPeerRatios also compares these addresses to pair up rows.
  const Scenario* scenario;
  Measurement m;
  double simdjson = 0;  // seconds
};

// Takes seconds and gives the text in milliseconds: 0.0123 becomes "12.30".
std::string Ms(double seconds) { return fmt::format("{:.2f}", seconds * kMs); }

// Prints up to three rows for a scenario, one for each coding that was measured, and a short
// FAILED line for one that has an error. Notes are collected on the way and printed after the last
// row, because text between the rows would end the Markdown table.
void PrintTable(const std::string& title, const std::vector<Row>& rows) {
  fmt::print("\n{}\n\n", title);
  fmt::print(
      "| scenario | series | encoding | scrapes | median ms | p95 ms | reply bytes | "
      "CPU ms/scrape | page faults/scrape | peak RSS MiB | idle RSS MiB | idle CPU ms/s | "
      "/healthz p95 ms (n) | simdjson ms | median / simdjson | coder alone ms |\n");
  fmt::print("|---|--:|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n");
  std::vector<std::string> notes;
  for (const Row& row : rows) {
    const Measurement& m = row.m;
    if (!m.error.empty()) {
      fmt::print("| {} | FAILED: {} |\n", row.scenario->name, m.error);
      continue;
    }
    if (!m.zstdNote.empty()) notes.push_back(fmt::format("{}: {}", row.scenario->name, m.zstdNote));
    for (Coding coding : {Coding::kIdentity, Coding::kGzip, Coding::kZstd}) {
      const ModeResult& r = coding == Coding::kIdentity ? m.plain
                            : coding == Coding::kGzip   ? m.gzip
                                                        : m.zstd;
      // A coding without samples gets no row, which also keeps the quantiles and the divisions by
      // the scrape count below away from an empty list.
      if (r.seconds.empty()) continue;
      const bool first = coding == Coding::kIdentity;
      double median = Quantile(r.seconds, kMedian);
      // A simdjson time of 0 gives a ratio of 0.0 instead of a division by zero.
      double ratio = row.simdjson > 0 ? median / row.simdjson : 0.0;
      // What belongs to the whole run is shown on its first row only.
      std::string shared =
          fmt::format("| | | | | | {:.1f} | {} |", ratio,
                      Ms(coding == Coding::kGzip ? m.gzipAloneSeconds : m.zstdAloneSeconds));
      // The identity row replaces the text built above, so the choice between the gzip and zstd
      // coder times matters for the compressed rows alone. Idle CPU is scaled to milliseconds per
      // second: 0.05 s of CPU over 10 idle seconds shows as 5.0.
      if (first) {
        shared =
            fmt::format("| {:.1f} | {:.1f} | {:.1f} | {} ({}) | {} | {:.1f} | |", m.peakRss / kMiB,
                        m.idleRss / kMiB, m.idleCpuSeconds * kMs / m.idleSeconds,
                        Ms(Quantile(m.healthz, kP95)), m.healthz.size(), Ms(row.simdjson), ratio);
      }
      double scrapes = static_cast<double>(r.seconds.size());
      // The format has no pipe after the page faults because `shared` opens with its own. Nine
      // cells here and seven in either form of `shared` make the 16 columns of the header, so a
      // new column has to be added to the header, the separator line and both forms.
      fmt::print("| {} | {} | {} | {} | {} | {} | {} | {} | {:.0f} {}\n",
                 first ? row.scenario->name : "", first ? std::to_string(m.series) : "",
                 CodingName(coding), r.seconds.size(), Ms(median), Ms(Quantile(r.seconds, kP95)),
                 r.replyBytes, Ms(r.cpuSeconds / scrapes), r.minorFaults / scrapes, shared);
    }
  }
  for (const std::string& note : notes) fmt::print("\n{}\n", note);
}

// One table for the concurrent clients of every binary measured.
void PrintConcurrent(const std::vector<std::pair<std::string, const std::vector<Row>*>>& builds) {
  // The title and header wait for the first row that has concurrent results, so a run without such
  // results prints nothing here.
  bool header = false;
  for (const auto& [build, rows] : builds) {
    for (const Row& row : *rows) {
      if (!row.m.error.empty() || row.m.concurrent.empty()) continue;
      if (!header) {
        fmt::print(
            "\nConcurrent scrapers of {}: every client scrapes with gzip, back to back, on its own "
            "keep-alive connection, free-running or in step (each round starting together); "
            "SIGUSR1 is what the replaying bpftrace took meanwhile\n\n",
            row.scenario->name);
        fmt::print(
            "| build | clients | rounds | scrapes | median ms | p95 ms | SIGUSR1 | SIGUSR1 per "
            "scrape | CPU ms/scrape | peak RSS MiB |\n");
        fmt::print("|---|--:|---|--:|--:|--:|--:|--:|--:|--:|\n");
        header = true;
      }
      for (const ConcurrentResult& c : row.m.concurrent) {
        // Turns totals into values per scrape: 25 signals over 100 scrapes print as 0.25, which
        // means that there were fewer wake-ups of bpftrace than scrapes.
        double scrapes = static_cast<double>(c.seconds.size());
        fmt::print("| {} | {} | {} | {} | {} | {} | {} | {:.2f} | {} | {} |\n", build, c.clients,
                   c.inStep ? "in step" : "free", c.seconds.size(),
                   Ms(Quantile(c.seconds, kMedian)), Ms(Quantile(c.seconds, kP95)), c.signals,
                   static_cast<double>(c.signals) / scrapes, Ms(c.cpuSeconds / scrapes),
                   fmt::format("{:.1f}{}", c.peakRss / kMiB, c.peakOwn ? "" : " (since start)"));
      }
    }
  }
}

// The real bpftrace's runs: which versions were found, and each build's measurement of each
// (version, map) pair.
struct RealRuns {
  std::vector<RealBpftrace> bpftraces;
  std::vector<std::pair<std::string, RealResult>> results;  // by build
};

// The keys of a real scenario: the served map's, and the per-event entries beside it.
std::string KeysText(size_t keys, size_t live) {
  // 1000 keys with 50 live entries read "1000 + 50 per-event"; with no live entries the plain
  // number is enough.
  return live == 0 ? std::to_string(keys) : fmt::format("{} + {} per-event", keys, live);
}

// The rows of one measurement: uncompressed, then gzip, with what belongs to the whole
// measurement (bpftrace alone) on the first.
void PrintRealRows(const std::string& build, const RealResult& r) {
  // PrintReal filters out skipped and failed results before calling this, and the divisions below
  // rely on the sample lists being filled. The dump median is subtracted from the median of both
  // rows: a 120 ms scrape beside a 100 ms dump leaves a share of 20.00 ms. Since these are medians
  // of separate runs, the difference can also come out negative.
  double dump = Quantile(r.dumpSeconds, kMedian);
  for (bool gzip : {false, true}) {
    const ModeResult& m = gzip ? r.gzip : r.plain;
    double scrapes = static_cast<double>(m.seconds.size());
    double median = Quantile(m.seconds, kMedian);
    std::string alone =
        gzip ? "| | | |"
             : fmt::format("| {} | {} | {} |", Ms(dump), Ms(Quantile(r.dumpSeconds, kP95)),
                           Ms(r.dumpCpuSeconds / static_cast<double>(r.dumpSeconds.size())));
    std::string run = gzip ? "| | | | |"
                           : fmt::format("| {} | {} | {} | {} |", build, r.version,
                                         KeysText(r.keys, r.liveEntries), r.series);
    // `run` and `alone` bring their own outer pipes, so the format puts none next to them. Four
    // cells from `run`, five from here, three from `alone` and the share make the 13 columns of
    // PrintReal's header.
    fmt::print("{} {} | {} | {} | {} | {} {} {} |\n", run, gzip ? "gzip" : "identity",
               m.seconds.size(), Ms(median), Ms(Quantile(m.seconds, kP95)),
               Ms(m.cpuSeconds / scrapes), alone, Ms(median - dump));
  }
}

// The real bpftrace's rows: kestrix's scrapes beside bpftrace's own dump of the same map, then
// what was not measured and why.
void PrintReal(const RealRuns& runs) {
  // The list is empty when no version was found, and also when --only selected none of the real
  // maps, because MeasureReal then returns before it searches.
  if (runs.bpftraces.empty()) return;
  std::vector<std::string> maps;
  for (const RealMap& map : kRealMaps) {
    maps.push_back(fmt::format("{}: {} keys", map.script, KeysText(map.keys, map.liveEntries)));
  }
  // all_of is true for an empty list, so `woken` alone would claim that dumps were woken when none
  // was measured; both uses below test `measured` as well.
  const bool measured = !runs.results.empty();
  const bool woken = std::all_of(runs.results.begin(), runs.results.end(),
                                 [](const auto& run) { return run.second.woken; });
  fmt::print(
      "\nThe real bpftrace ({}), each version found: the map scraped through kestrix; bpftrace "
      "alone is the same script run by the driver, from its SIGUSR1 to the end of its dump{}; "
      "kestrix's share is the scrape's median less that dump's\n\n",
      fmt::join(maps, ", "),
      measured && woken
          ? " (woken at once by a probe on the driver's getpgid, as kestrix wakes its own)"
          : "");
  std::vector<std::string> notes;
  for (const RealBpftrace& b : runs.bpftraces) {
    if (!b.missing.empty()) {
      notes.push_back(fmt::format("bpftrace {}: skipped: {}", b.version, b.missing));
    }
  }
  bool header = false;
  for (const auto& [build, r] : runs.results) {
    // Handled before the header, so a run in which everything was skipped prints its reasons as
    // notes without an empty table above them. A failed measurement, by contrast, gets a row in
    // the table.
    if (!r.skipped.empty()) {
      notes.push_back(fmt::format("{}: bpftrace {}, {} keys: skipped: {}", build, r.version, r.keys,
                                  r.skipped));
      continue;
    }
    if (!header) {
      fmt::print(
          "| build | bpftrace | keys | series | encoding | scrapes | median ms | p95 ms | kestrix "
          "CPU ms/scrape | bpftrace alone median ms | p95 ms | bpftrace CPU ms/dump | kestrix's "
          "share ms |\n");
      fmt::print("|---|---|--:|--:|---|--:|--:|--:|--:|--:|--:|--:|--:|\n");
      header = true;
    }
    if (!r.error.empty()) {
      fmt::print("| {} | {} | {} | FAILED: {} |\n", build, r.version, r.keys, r.error);
      continue;
    }
    PrintRealRows(build, r);
  }
  // One result that was not woken is enough for this note, since `woken` needs all of them to
  // agree.
  if (measured && !woken) {
    notes.push_back(
        "note: no tracepoint syscalls:sys_enter_getpgid here: the driver's bpftrace was not woken "
        "after its signal, so each of its dumps includes up to 100 ms of waiting for its poll");
  }
  for (const std::string& note : notes) fmt::print("\n{}\n", note);
}

// a / b, with two decimals, or two significant digits below 0.1 (a wait that is gone).
std::string Ratio(double a, double b) {
  constexpr double kSmallRatio = 0.1;
  // A divisor of zero gives 0, which the test below sends to the fixed format as "0.00". Otherwise
  // 0.0123 prints as "0.012", where two decimals would have left "0.01", and 0.5 prints as "0.50".
  double r = b > 0 ? a / b : 0;
  return r < kSmallRatio && r > 0 ? fmt::format("{:.2g}", r) : fmt::format("{:.2f}", r);
}

// kestrix against the peer exporter, scenario by scenario, with a note where their replies
// differ in series (the comparison then is not of the same work).
void PrintPeerRatios(const std::vector<Row>& kestrix, const std::vector<Row>& peer) {
  fmt::print("\nkestrix / peer, measured in this run (below 1: kestrix takes less)\n\n");
  fmt::print("| scenario | median | median gzip | CPU/scrape | CPU/scrape gzip | peak RSS |\n");
  fmt::print("|---|--:|--:|--:|--:|--:|\n");
  std::vector<std::string> notes;
  for (const Row& k : kestrix) {
    // Compares addresses rather than names, which works because Run builds both lists from
    // pointers into the same scenario vector.
    auto p = std::find_if(peer.begin(), peer.end(),
                          [&](const Row& r) { return r.scenario == k.scenario; });
    // A failure on either side leaves no samples to rely on, so the scenario is left out here; its
    // error is shown in the table of the side that failed.
    if (p == peer.end() || !k.m.error.empty() || !p->m.error.empty()) continue;
    const Measurement& a = k.m;
    const Measurement& b = p->m;
    auto median = [](const ModeResult& r) { return Quantile(r.seconds, kMedian); };
    // The CPU time is a total over a mode's scrapes, so it is divided by their number before
    // comparing: the two exporters need not have made the same number of scrapes.
    auto cpu = [](const ModeResult& r) {
      return r.cpuSeconds / static_cast<double>(r.seconds.size());
    };
    fmt::print("| {} | {} | {} | {} | {} | {} |\n", k.scenario->name,
               Ratio(median(a.plain), median(b.plain)), Ratio(median(a.gzip), median(b.gzip)),
               Ratio(cpu(a.plain), cpu(b.plain)), Ratio(cpu(a.gzip), cpu(b.gzip)),
               Ratio(static_cast<double>(a.peakRss), static_cast<double>(b.peakRss)));
    if (a.series != b.series) {
      notes.push_back(fmt::format("note: {}: the peer's reply has {} series, kestrix's {}",
                                  k.scenario->name, b.series, a.series));
    }
  }
  for (const std::string& note : notes) fmt::print("\n{}\n", note);
}

void PrintRatios(const std::vector<Row>& now, const std::vector<Row>& base) {
  fmt::print("\nkestrix / baseline, measured in this run (below 1 is better)\n\n");
  fmt::print(
      "| scenario | median | median gzip | p95 | p95 gzip | CPU/scrape | CPU/scrape gzip | "
      "peak RSS |\n");
  fmt::print("|---|--:|--:|--:|--:|--:|--:|--:|\n");
  // Rows are paired by position. That holds because Run adds one row to each list for every
  // scenario it measures, failed ones included, so index i is the same scenario in both. Leaving
  // failed rows out of either list would shift the pairs.
  for (size_t i = 0; i < now.size() && i < base.size(); ++i) {
    const Measurement& a = now[i].m;
    const Measurement& b = base[i].m;
    if (!a.error.empty() || !b.error.empty()) continue;
    auto q = [](const ModeResult& r, double p) { return Quantile(r.seconds, p); };
    auto cpu = [](const ModeResult& r) {
      return r.cpuSeconds / static_cast<double>(r.seconds.size());
    };
    fmt::print("| {} | {} | {} | {} | {} | {} | {} | {} |\n", now[i].scenario->name,
               Ratio(q(a.plain, kMedian), q(b.plain, kMedian)),
               Ratio(q(a.gzip, kMedian), q(b.gzip, kMedian)),
               Ratio(q(a.plain, kP95), q(b.plain, kP95)), Ratio(q(a.gzip, kP95), q(b.gzip, kP95)),
               Ratio(cpu(a.plain), cpu(b.plain)), Ratio(cpu(a.gzip), cpu(b.gzip)),
               Ratio(static_cast<double>(a.peakRss), static_cast<double>(b.peakRss)));
  }
}

// Every real bpftrace found, on each map that --only selects, through each build.
RealRuns MeasureReal(const Options& options, const std::string& dir) {
  RealRuns runs;
  std::vector<RealMap> maps;
  for (const RealMap& map : kRealMaps) {
    // `only` may be any part of the script name, so "real" selects each map whose name contains
    // it; an empty value selects all of them.
    if (options.only.empty() || map.script.find(options.only) != std::string_view::npos) {
      maps.push_back(map);
    }
  }
  // Returning before the search leaves `bpftraces` empty, which PrintReal takes as the sign to
  // print nothing.
  if (maps.empty()) return runs;
  runs.bpftraces = FindRealBpftraces();
  std::vector<std::pair<std::string, std::string>> builds;
  if (!options.baseline.empty()) builds.emplace_back("baseline", options.baseline);
  builds.emplace_back("kestrix", options.kestrix);
  for (const RealBpftrace& bpftrace : runs.bpftraces) {
    // A version that cannot be used is not measured but stays in runs.bpftraces, from which
    // PrintReal takes the reason for its note.
    if (!bpftrace.missing.empty()) continue;
    for (const RealMap& map : maps) {
      // The builds one right after the other on the same map, so both meet similar conditions.
      for (const auto& [build, binary] : builds) {
        fmt::print(stderr, "measuring the real bpftrace {} on {} through {}...\n", bpftrace.version,
                   map.script, build);
        // The folder name combines map, version and build, so the files of one run do not
        // overwrite those of another.
        std::string runDir = fmt::format("{}/{}.{}.{}", dir, map.script, bpftrace.version, build);
        std::filesystem::create_directories(runDir);
        runs.results.emplace_back(build,
                                  MeasureRealBpftrace(options, bpftrace, map, binary, runDir));
      }
    }
  }
  return runs;
}

// Measures the selected scenarios, then the real bpftrace, and prints the tables after the last
// measurement. Progress goes to stderr, which keeps stdout to the report. A failed measurement
// does not end the run: it is remembered in `failed`, shown in its table and turned into exit
// status 1.
int Run(const Options& options) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrix-scrape-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so from here on `pattern` holds the path of the
  // folder it created.
  if (::mkdtemp(pattern.data()) == nullptr) {
    fmt::print(stderr, "scrape_driver: cannot create a temporary folder\n");
    return 1;
  }
  const std::string dir = pattern;
  fmt::print("machine: {}\n", MachineSummary());
  fmt::print("load average at start: {}\n", LoadAverage());
  fmt::print("recordings and logs: {}{}\n", dir, options.keep ? "" : " (removed at the end)");

  // The rows keep pointers to these elements, so the vector must stay alive and unchanged until
  // the tables are printed.
  std::vector<Scenario> scenarios = Scenarios();
  std::vector<Row> rows, baseRows, peerRows;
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
    // Measured once for each recording and copied into the row of every build, so their ratios to
    // simdjson share one reference value.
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
    if (!options.peer.empty()) {
      std::string peerDir = dir + "/" + s.script + ".peer";
      std::filesystem::create_directories(peerDir);
      peerRows.push_back({&s, MeasurePeer(options, s, recording, peerDir), floor});
      failed |= !peerRows.back().m.error.empty();
    }
  }

  // The real bpftrace last: it needs the machine's tracing, and takes a while to start.
  RealRuns real = MeasureReal(options, dir);
  // Only errors count here. A skipped measurement, for instance on a machine where the real
  // bpftrace cannot be run, does not make the whole run fail.
  for (const auto& run : real.results) failed |= !run.second.error.empty();

  PrintTable(fmt::format("kestrix: {}", options.kestrix), rows);
  if (!options.baseline.empty()) {
    PrintTable(fmt::format("baseline: {}", options.baseline), baseRows);
    PrintRatios(rows, baseRows);
  }
  if (!options.peer.empty()) {
    PrintTable(fmt::format("peer (client_golang): {}", options.peer), peerRows);
    PrintPeerRatios(rows, peerRows);
  }
  // Holds pointers to the row lists instead of copies; nothing is added to those lists after this
  // point.
  std::vector<std::pair<std::string, const std::vector<Row>*>> concurrent;
  if (!options.baseline.empty()) concurrent.emplace_back("baseline", &baseRows);
  concurrent.emplace_back("kestrix", &rows);
  PrintConcurrent(concurrent);
  PrintReal(real);
  fmt::print(
      "\nTimes are client-side over one keep-alive loopback connection; CPU is the exporter's "
      "user+system time from /proc (resolution {:.0f} ms over all scrapes of a row); simdjson "
      "is reading the recording from a file and parsing it alone; coder alone is libdeflate at "
      "level 6 (gzip rows) or zstd at level 1 (zstd rows) on the uncompressed reply, on one "
      "thread in the driver.{}\n",
      CpuTick() * kMs,
      options.peer.empty()
          ? ""
          : " The peer reads and decodes the recording with encoding/json on every scrape, "
            "where kestrix signals the replaying bpftrace and reads its answer from a pipe; it "
            "gzips with Go's compress/gzip at its default level.");
  fmt::print("load average at end: {}\n", LoadAverage());
  if (!options.keep) {
    // With an error code, remove_all reports a problem without throwing, so a folder that cannot
    // be removed changes neither the report nor the exit status.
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
    // fputs needs a terminating null, which a string_view does not promise in general; kUsage has
    // one because it views a whole string literal.
    std::fputs(kestrix::bench::kUsage.data(), stderr);
    // Status 2 marks a wrong command line, apart from the 1 that Run returns when something
    // failed.
    return 2;
  }
  return kestrix::bench::Run(options);
}
