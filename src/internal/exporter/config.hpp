// The common configuration (logging, listen address and port, metrics path) with its defaults,
// and the `config` option that names the configuration file.
//
//   exporter::Options options;
//   exporter::AddOptions(parser, options);      // --config (-c), and -h for --help
//   exporter::Config common = exporter::DefaultConfig();
//
// The default record is read-only and process-wide; safe to read from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/flags/parser.hpp"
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

struct Options {
  std::string configPath;  // --config (-c), default kDefaultConfigPath
};

// Registers `config` with its alias `c`, and gives the parser's own `help` the alias `h`.
// `options` must outlive `parser`.
void AddOptions(flags::Parser& parser, Options& options);

}  // namespace kestrix::exporter
