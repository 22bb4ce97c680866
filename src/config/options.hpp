// The command-line options of the bpftrace settings: the bpftrace program, the bound on the wait
// for its probe report, the script, the variable definitions, and the `insecure` switch.
//
//   config::Options options;
//   flags::Parser parser("kestrix");
//   config::AddOptions(parser, options);
//   if (std::optional<int> status = parser.ParseOrReport(args)) return *status;
//   if (options.scriptPath.given) ...;
//
// The values are written only while the command line is parsed; read-only afterwards.
#pragma once

#include <chrono>
#include <string>

#include "pkg/flags/parser.hpp"

namespace kestrix::config {

// A text option's value, and whether the command line gave it (rather than its default).
struct TextOption {
  std::string value;
  bool given = false;
};

// How long a bpftrace child may take to report its attached probes (at a start, a reload or a
// restart) when neither the command line nor the file says: the same bound as the bpftrace
// package's own, which a child that takes longer is ended at.
inline constexpr std::chrono::seconds kDefaultAttachTimeout{60};

// A duration option's value, and whether the command line gave it.
struct DurationOption {
  std::chrono::nanoseconds value{0};
  bool given = false;
};

struct Options {
  TextOption bpftracePath;  // --bpftrace.path, default "/usr/bin/bpftrace"
  // --bpftrace.attach-timeout, default 60s (kDefaultAttachTimeout)
  DurationOption attachTimeout{kDefaultAttachTimeout};
  TextOption scriptPath;  // --script.path, default ""
  TextOption varDefs;     // --var.defs, default ""
  bool insecure = false;  // --insecure
};

// Registers the five options, in this order, bound to `options`, which must outlive `parser`.
void AddOptions(flags::Parser& parser, Options& options);

}  // namespace kestrix::config
