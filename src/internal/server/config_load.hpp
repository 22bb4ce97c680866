// What the configuration file gave the common configuration, for the log of set-up.
//
//   LogCommonConfig(config::Resolve(options.bpftrace, config::ReadConfigFile(path)));
//
// Runs on the main thread during set-up, while the levelled logger still writes to standard
// error.
#pragma once

#include "config/resolve.hpp"

namespace kestrix::server {

// A file that could not be read or decoded is logged at error ("Failed to read config file: ..."
// or "Failed to parse config file: ...") with "Use default config" at info; a good one logs
// "Loaded config file from: <path>". Either way set-up goes on, with the defaults after a
// failure.
void LogCommonConfig(const config::Resolved& resolved);

}  // namespace kestrix::server
