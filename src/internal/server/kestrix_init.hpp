// Finding and initialising the bpftrace collector among the exporter's registered collectors,
// the last set-up step before the HTTP listener starts. `Server::initializeKestrix` runs it on
// the process-wide registry with the server's bpftrace settings.
//
//   config::Settings settings{.BpftracePath = "bpftrace", .ScriptPath = "/opt/tcp.bt"};
//   errors::Error err = server::InitializeKestrixFrom(
//       exporter::DefaultRegistry().GetMetrics(), settings, exporter::ConfigFilePath());
//
// Runs on the set-up thread, before any gathering.
#pragma once

#include <span>
#include <string>

#include "config/config.hpp"
#include "internal/exporter/metric.hpp"
#include "pkg/errors/error.hpp"

namespace kestrix::server {

// Settles the script path (falling back to "script_path" in the configuration file at
// `configPath`, which then replaces the empty one in `settings`), takes the first bpftrace
// collector of `metrics` and initialises it with the settings.
errors::Error InitializeKestrixFrom(std::span<exporter::Metric* const> metrics,
                                    config::Settings& settings, const std::string& configPath);

}  // namespace kestrix::server
