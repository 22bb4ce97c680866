// The recorded bpftrace outputs the scrape benchmark replays: each scenario is one script's
// answer to SIGUSR1, generated deterministically, with the variable definitions that export it
// and the number of series the exposition must then hold (besides the lost-events counter,
// which only newer builds serve).
//
//   for (const Scenario& s : Scenarios()) {
//     std::string recording = WriteRecording(s, dir);   // dir/<s.script>.json
//     std::string script = ReplayScriptOf(recording);    // dir/<s.script>.bt, what kestrix runs
//   }
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrix::bench {

struct Scenario {
  std::string name;         // as the table shows it: "map 100k"
  std::string script;       // the script's file name without ".bt": the metrics' script name
  std::string varDefs;      // --var.defs for kestrix
  size_t keys = 0;          // keys of its largest variable (a size class, for the scrape counts)
  size_t series = 0;        // series lines of the exposition, the probes gauge included
  int scrapes = 0;          // timed scrapes per encoding before scaling; 0 for the count by size
  bool zstd = false;        // also scraped with zstd, where kestrix offers it
  bool concurrent = false;  // also scraped by several clients at once
};

// Every scenario: the ten-variable script; a map of 1,000 keys, alone and beside a map that the
// dump never holds (bpftrace prints no map without entries); maps of 100,000 and 1,000,000 keys;
// and a histogram map of 10,000 keys by 20 buckets.
std::vector<Scenario> Scenarios();

// The text of the i-th of n distinct keys, such as "kworker/u4:2/1012345".
std::string KeyText(uint64_t i, uint64_t n);

// The recording of `s`: the probe report line, then the answer (one line per variable).
std::string Recording(const Scenario& s);

// Writes Recording(s) to dir/<script>.json, and beside it the script kestrix is given,
// dir/<script>.bt: a few lines, as a real script is, that name the recording for
// replay_bpftrace. Returns the recording's path; empty when either cannot be written.
std::string WriteRecording(const Scenario& s, const std::string& dir);

// The script beside `recording`.
std::string ReplayScriptOf(const std::string& recording);

}  // namespace kestrix::bench
