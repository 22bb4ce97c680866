// The common configuration (logging, listen address and port, metrics path) with its defaults,
// and the `config` option that names the configuration file.
// The default record is read-only and process-wide; safe to read from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/logger/config.hpp"

namespace kestrix::exporter {

inline constexpr const char* kDefaultConfigPath = "/etc/orv-exporter/kestrix.yaml";

struct Config {
  logger::Config Logging;
  std::string Address = "127.0.0.1";
  int64_t Port = 8080;
  std::string MetricsPath = "/metrics";
};

// The default common configuration.
const Config& DefaultConfig();

// The value of the `config` option (the configuration file path). `parse` may replace an
// empty value with the default path; nothing else writes it.
std::string& ConfigFilePath();

}  // namespace kestrix::exporter
