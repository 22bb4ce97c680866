// The logging record of the configuration file: level, log file, size and age limits.
// A plain value; copy freely.
#pragma once

#include <chrono>
#include <string>

namespace kestrix::logger {

struct Config {
  std::string Level = "debug";
  std::string LogPath = "/var/log/orv-exporter/kestrix.log";
  std::string MaxSize = "10MB";
  std::chrono::nanoseconds MaxAge = std::chrono::hours(168);
};

}  // namespace kestrix::logger
