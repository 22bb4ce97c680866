// The command-line options of the bpftrace settings: the bpftrace program, the script, the
// variable definitions, and the `insecure` switch.
//
//   config::Options options;
//   flags::Parser parser("kestrix");
//   config::AddOptions(parser, options);
//   parser.ParseOrExit(args);
//   if (options.scriptPath.given) ...;
//
// The values are written only while the command line is parsed; read-only afterwards.
#pragma once

#include <string>

#include "pkg/flags/parser.hpp"

namespace kestrix::config {

// A text option's value, and whether the command line gave it (rather than its default).
struct TextOption {
  std::string value;
  bool given = false;
};

struct Options {
  TextOption bpftracePath;  // --bpftrace.path, default "/usr/bin/bpftrace"
  TextOption scriptPath;    // --script.path, default ""
  TextOption varDefs;       // --var.defs, default ""
  bool insecure = false;    // --insecure
};

// Registers the four options, in this order, bound to `options`, which must outlive `parser`.
void AddOptions(flags::Parser& parser, Options& options);

}  // namespace kestrix::config
