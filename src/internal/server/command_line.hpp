// The command-line steps of set-up: reading the options, and the log of how their values
// override the bpftrace settings that the configuration file gave.
//
//   if (std::optional<int> status = ParseCommandLine(parser, args, options)) return *status;
//   ...
//   LogSettingsOfTheFile(resolved);                     // once the settings are resolved
//   LogCommandLine(options.bpftrace, resolved);
//
// Both run on the main thread during set-up.
#pragma once

#include <span>
#include <string>

#include "config/config.hpp"
#include "config/options.hpp"
#include "config/resolve.hpp"
#include "internal/server/options.hpp"
#include "pkg/flags/parser.hpp"

namespace kestrix::server {

// Reads `args` into the options bound to `parser`: on help or a command-line error, the parser's
// output is on standard error and the status the program ends with is returned (0 or 1). Else
// warns about `--insecure`, replaces an empty configuration file path with the default path
// (with a warning), and returns none.
std::optional<int> ParseCommandLine(flags::Parser& parser, std::span<const std::string> args,
                                    Options& options);

// Logs what the file's bpftrace half gave: "Loaded settings from config file: ..." and
// "Successfully loaded BPFTrace settings from config file: {BpftracePath:...}" at info, or why it
// gave nothing ("Failed to load config file for BPFTrace settings: ..." at warning, with "Using
// default or command-line settings" at info).
void LogSettingsOfTheFile(const config::Resolved& resolved);

// Logs at info how the command line changed the file's bpftrace settings, step by step, as
// config::Resolve resolved them.
void LogCommandLine(const config::Options& options, const config::Resolved& resolved);

}  // namespace kestrix::server
