// The scrape of a real bpftrace's map of 100,000 keys, beside bpftrace's own time to dump it.
// The driver runs /usr/bin/bpftrace on a script that counts the file names that one thread of
// the driver asks to open, and kestrix on the same script with the same bpftrace; the thread
// then opens 100,000 distinct names (each call fails at once, as its folder descriptor is not
// one), which fills both maps in well under a second. Then, alternately: the driver signals its
// own bpftrace and times it from SIGUSR1 to the end of its dump, and scrapes kestrix
// uncompressed and with gzip. kestrix's own share of a scrape is the difference.
//
//   RealResult r = MeasureRealBpftrace(options, kestrixPath, dir);
//   if (!r.skipped.empty()) ...;   // not root, no bpftrace, or it cannot attach
//   else if (!r.error.empty()) ...;
//
// Needs root and a bpftrace that can attach a tracepoint; without, it says why and measures
// nothing. Used from one thread (it starts and joins the thread that fills the maps).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "measure.hpp"

namespace kestrix::bench {

// The script's name, by which --only selects it.
inline constexpr std::string_view kRealBpftraceScript = "real100k";

struct RealResult {
  std::string skipped;              // why it was not measured; empty when it was
  std::string error;                // empty on success
  size_t keys = 0;                  // keys of the filled map
  size_t series = 0;                // series lines in kestrix's reply
  ModeResult plain;                 // kestrix's scrapes, uncompressed
  ModeResult gzip;                  // and with gzip
  std::vector<double> dumpSeconds;  // bpftrace alone: from SIGUSR1 to the end of its dump
  double dumpCpuSeconds = 0;        // that bpftrace's CPU time over all of its dumps
};

RealResult MeasureRealBpftrace(const Options& options, const std::string& kestrix,
                               const std::string& dir);

}  // namespace kestrix::bench
