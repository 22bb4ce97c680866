// What the configuration file gave the common configuration, and what in it kestrix passes over,
// for the log of set-up.
//
//   const config::Resolved resolved = config::Resolve(options.bpftrace,
//   config::ReadConfigFile(path)); LogCommonConfig(resolved); LogConfigWarnings(resolved);  // once
//   the log file is set up
//
// Runs on the main thread during set-up (LogCommonConfig while the levelled logger still writes
// to standard error), and LogConfigWarnings on the reload's thread too.
#pragma once

#include "config/resolve.hpp"

namespace kestrix::server {

// A file that could not be read or decoded is logged at error ("Failed to read config file: ..."
// or "Failed to parse config file: ...") with "Use default config" at info; a good one logs
// "Loaded config file from: <path>". Either way set-up goes on, with the defaults after a
// failure.
void LogCommonConfig(const config::Resolved& resolved);

// Each of the file's warnings (config::Resolved::warnings: a key nothing reads) at warning level,
// as it is worded: once the log is set up at a start, and at each reload.
void LogConfigWarnings(const config::Resolved& resolved);

}  // namespace kestrix::server
