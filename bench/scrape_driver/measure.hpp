// Measures one scenario on one kestrix binary: starts it on the scenario's recording, checks
// the reply once (series count, gzip inflating to the same text), then times scrapes with and
// without gzip, reads the exporter's CPU time and memory from /proc, times /healthz while
// scrapes run, and watches the idle exporter.
//
//   Measurement m = MeasureScenario(options, scenario, recordingPath, kestrixPath, dir);
//   if (!m.error.empty()) ...;
//
// Used from one thread (it starts and joins its own /healthz prober).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "recordings.hpp"

namespace kestrix::bench {

struct Options {
  std::string kestrix;   // the binary under test
  std::string baseline;  // another binary measured alongside it; empty for none
  std::string replay;    // the replaying bpftrace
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

struct Measurement {
  std::string error;  // empty on success
  ModeResult plain;
  ModeResult gzip;
  size_t peakRss = 0;           // VmHWM at the end of the run
  size_t idleRss = 0;           // VmRSS after the idle pause
  double idleCpuSeconds = 0;    // CPU used during the idle pause
  double idleSeconds = 0;       // the length of that pause
  std::vector<double> healthz;  // /healthz latencies while gzip scrapes ran
  size_t scrapesDuringHealthz = 0;
  double gzipAloneSeconds = 0;  // libdeflate at level 6 on the reply's text, in this process
};

// How many timed scrapes a scenario gets per encoding.
int ScrapeCount(const Scenario& s, double scale);

Measurement MeasureScenario(const Options& options, const Scenario& s, const std::string& recording,
                            const std::string& kestrix, const std::string& dir);

// The q-quantile (0..1) by nearest rank; 0 for no values.
double Quantile(std::vector<double> values, double q);

}  // namespace kestrix::bench
