// Loading the common configuration from the configuration file over the defaults.
//
//   exporter::Config common = LoadCommonConfig(config::ReadConfigFile(path));
//
// Runs on the main thread during set-up, while the levelled logger still writes to standard
// error.
#pragma once

#include "config/config_file.hpp"
#include "internal/exporter/config.hpp"

namespace kestrix::server {

// The defaults overlaid by the file, all or nothing. A file that cannot be read or decoded is
// logged at error ("Failed to read config file: ..." or "Failed to parse config file: ...") with
// "Use default config" at info, and gives the defaults; a good one logs "Loaded config file
// from: <path>".
exporter::Config LoadCommonConfig(const config::ConfigFile& file);

}  // namespace kestrix::server
