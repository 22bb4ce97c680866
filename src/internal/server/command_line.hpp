// The command-line steps of set-up: reading the options, and letting their values override the
// bpftrace settings that the configuration file gave.
//
//   ParseCommandLine(parser, args, options);           // ends the process on help or an error
//   ...
//   ApplyCommandLine(options.bpftrace, settings);      // after the file's settings are in
//
// Both run on the main thread during set-up.
#pragma once

#include <span>
#include <string>

#include "config/config.hpp"
#include "config/options.hpp"
#include "internal/server/options.hpp"
#include "pkg/flags/parser.hpp"

namespace kestrix::server {

// Reads `args` into the options bound to `parser`; help and command-line errors end the process
// here. Then warns about `--insecure`, and replaces an empty configuration file path with the
// default path (with a warning).
void ParseCommandLine(flags::Parser& parser, std::span<const std::string> args, Options& options);

// Overrides the bpftrace path, script path and variable definitions of `settings` with the
// options' values where config::Overrides says so, logging each step at info.
void ApplyCommandLine(const config::Options& options, config::Settings& settings);

}  // namespace kestrix::server
