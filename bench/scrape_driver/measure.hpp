// Measures one scenario on one kestrix binary: starts it on the scenario's recording, checks
// the reply once (series count, gzip and zstd decoding to the same text), then times scrapes
// uncompressed, with gzip and (for the large scenarios, where kestrix offers it) with zstd,
// reads the exporter's CPU time and memory from /proc, times /healthz while scrapes run, has
// several clients scrape at once while the replaying bpftrace counts the signals it gets, and
// watches the idle exporter. The peer exporter it is compared with gets the same scrapes
// uncompressed and with gzip, the /healthz and idle watches, and no zstd or concurrent rows.
//
//   Measurement m = MeasureScenario(options, scenario, recordingPath, kestrixPath, dir);
//   if (!m.error.empty()) ...;
//   Measurement p = MeasurePeer(options, scenario, recordingPath, peerDir);
//
// Used from one thread (it starts and joins its own /healthz prober and concurrent clients).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "recordings.hpp"

namespace kestrix::bench {

struct Options {
  std::string kestrix;   // the binary under test
  std::string baseline;  // another binary measured alongside it; empty for none
  std::string replay;    // the replaying bpftrace
  std::string peer;      // the peer exporter (bench/peer_golang) to compare with; empty for none
  std::string only;      // measure only scenarios whose script name contains this
  double scale = 1;      // multiplies every scrape count (at least 3 scrapes are made)
  bool keep = false;     // keep the folder of recordings and logs
};

// The scrapes of one encoding.
struct ModeResult {
  std::vector<double> seconds;  // each scrape, client side
  size_t replyBytes = 0;
  double cpuSeconds = 0;   // the exporter's CPU time over all of them
  double minorFaults = 0;  // the exporter's minor page faults over all of them
};

// Several clients scraping at once, back to back, each on its own keep-alive connection.
struct ConcurrentResult {
  int clients = 0;
  bool inStep = false;  // each round of scrapes started together

  std::vector<double> seconds;  // every scrape of every client, client side
  uint64_t signals = 0;         // SIGUSR1 the replaying bpftrace took meanwhile
  double cpuSeconds = 0;        // the exporter's CPU time over all of them
  size_t peakRss = 0;           // VmHWM after them
  bool peakOwn = false;         // that peak is theirs alone (else since the exporter started)
};

struct Measurement {
  std::string error;  // empty on success
  size_t series = 0;  // series lines in the checked reply
  ModeResult plain;
  ModeResult gzip;
  ModeResult zstd;            // no scrapes when the scenario has no zstd rows or they were skipped
  std::string zstdNote;       // why the scenario's zstd rows were skipped; empty otherwise
  size_t peakRss = 0;         // VmHWM after the single-client scrapes
  size_t idleRss = 0;         // VmRSS after the idle pause
  double idleCpuSeconds = 0;  // CPU used during the idle pause
  double idleSeconds = 0;     // the length of that pause
  std::vector<double> healthz;  // /healthz latencies while gzip scrapes ran
  size_t scrapesDuringHealthz = 0;
  std::vector<ConcurrentResult> concurrent;  // for scenarios scraped by several clients
  double gzipAloneSeconds = 0;  // libdeflate at level 6 on the reply's text, in this process
  double zstdAloneSeconds = 0;  // zstd at kestrix's level on the same, when zstd was measured
};

// How many timed scrapes a scenario gets per encoding.
int ScrapeCount(const Scenario& s, double scale);

Measurement MeasureScenario(const Options& options, const Scenario& s, const std::string& recording,
                            const std::string& kestrix, const std::string& dir);

// Measures the peer exporter at options.peer on the same recording. Its series are counted
// (Measurement::series) but not required to be the scenario's: the caller compares them with
// kestrix's.
Measurement MeasurePeer(const Options& options, const Scenario& s, const std::string& recording,
                        const std::string& dir);

// The q-quantile (0..1) by nearest rank; 0 for no values.
double Quantile(std::vector<double> values, double q);

// The series lines of a text exposition (lines that are neither empty nor comments).
size_t SeriesLines(std::string_view body);

// The series an exposition of `script` must hold when the scenario's own give `series`: newer
// builds also serve the counter bpftrace_<script>_lost_events_total and the gauge
// kestrix_bpftrace_probes_skipped{script}, each counted when the body has its line.
size_t ExpectedSeries(std::string_view body, std::string_view script, size_t series);

}  // namespace kestrix::bench
