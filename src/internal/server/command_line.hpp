// The command-line steps of set-up: reading the options, and letting their values override the
// bpftrace settings that the configuration file gave.
//
//   if (std::optional<int> status = ParseCommandLine(parser, args, options)) return *status;
//   ...
//   LogCommandLine(options.bpftrace, resolved);        // once the settings are resolved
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

// Logs at info how the command line changed the file's bpftrace settings, step by step, as
// config::ResolveSettings resolved them.
void LogCommandLine(const config::Options& options, const config::ResolvedSettings& resolved);

}  // namespace kestrix::server
