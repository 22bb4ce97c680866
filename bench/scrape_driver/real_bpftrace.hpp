// The scrape of a real bpftrace's map, beside bpftrace's own time to dump it, for each bpftrace
// version users run and two map sizes. The driver runs that bpftrace on a script that counts the
// file names that one thread of the driver asks to open, and kestrix on the same script with the
// same bpftrace; the thread then opens as many distinct names as the map is to hold (each call
// fails at once, as its folder descriptor is not one), which fills both maps in well under a
// second. Then, alternately: the driver signals its own bpftrace and times it from SIGUSR1 to
// the end of its dump, and scrapes kestrix uncompressed and with gzip. kestrix's own share of a
// scrape is the difference.
//
//   for (const RealBpftrace& b : FindRealBpftraces()) {
//     if (!b.missing.empty()) ...;   // not there, not runnable, or the driver is not root
//     for (const RealMap& map : kRealMaps) {
//       RealResult r = MeasureRealBpftrace(options, b, map, kestrixPath, dir);
//       if (!r.skipped.empty()) ...;   // it cannot attach its probes here
//       else if (!r.error.empty()) ...;
//     }
//   }
//
// Needs root and a bpftrace that can attach a tracepoint; without, it says why and measures
// nothing. Used from one thread (it starts and joins the thread that fills the maps).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "measure.hpp"

namespace kestrix::bench {

// One map size: the script's name, by which --only selects it, and the keys it fills.
struct RealMap {
  std::string_view script;
  size_t keys = 0;
  int rounds = 0;  // timed rounds (one dump alone, one scrape of each encoding) before scaling
  // Entries of per-event state beside the served map, that nobody serves (the script deletes
  // from it, as latency tools delete their start times): 0 for none.
  size_t liveEntries = 0;
};

inline constexpr std::array<RealMap, 3> kRealMaps = {{
    {"real1k", 1000, 100, 0},
    {"real100k", 100000, 10, 0},
    {"real1klive10k", 1000, 100, 10000},
}};

// One bpftrace binary to measure with.
struct RealBpftrace {
  std::string path;          // the binary, or a wrapper that execs it keeping its pid
  std::string version;       // as `--version` names it ("0.23.5"), or the one expected when missing
  bool signalProbe = false;  // 0.22 and later: maps are printed by a self:signal:SIGUSR1 probe
  std::string missing;       // why it cannot be measured; empty when it can
};

// Debian 12's bpftrace 0.17, the 0.23.5 build beside the checkout (../shared/bpftrace, from the
// folder bench/scrape runs the driver in) and Debian sid's, in that order, each with its
// version as its `--version` gives it, or why it is missing.
std::vector<RealBpftrace> FindRealBpftraces();

struct RealResult {
  std::string skipped;              // why it was not measured; empty when it was
  std::string error;                // empty on success
  std::string version;              // the bpftrace's
  size_t keys = 0;                  // keys of the filled map
  size_t liveEntries = 0;           // entries of the per-event map beside it
  size_t series = 0;                // series lines in kestrix's reply
  ModeResult plain;                 // kestrix's scrapes, uncompressed
  ModeResult gzip;                  // and with gzip
  std::vector<double> dumpSeconds;  // bpftrace alone: from SIGUSR1 to the end of its dump
  double dumpCpuSeconds = 0;        // that bpftrace's CPU time over all of its dumps
  bool woken = false;  // the driver woke its bpftrace right after each signal (a getpgid probe)
};

// Measures `map` on `bpftrace` (which must not be missing) through the kestrix at `kestrix`,
// writing the scripts and logs in `dir`.
RealResult MeasureRealBpftrace(const Options& options, const RealBpftrace& bpftrace,
                               const RealMap& map, const std::string& kestrix,
                               const std::string& dir);

}  // namespace kestrix::bench
