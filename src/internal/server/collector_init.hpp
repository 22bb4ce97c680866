// The last set-up step before the HTTP listener starts: settling the script path, finding the
// bpftrace collector among the exporter's collectors, and initialising it, which starts
// bpftrace.
//
//   errors::Error err = InitializeKestrix(collectors, kestrix, settings, file);
//
// Runs on the main thread, before any gathering.
#pragma once

#include "config/config.hpp"
#include "config/config_file.hpp"
#include "internal/exporter/registry.hpp"
#include "internal/metrics/bpftrace.hpp"
#include "pkg/errors/error.hpp"

namespace kestrix::server {

// Falls back to "script_path" of the configuration file when the settings have no script path
// (then replacing the empty one in `settings`), checks that the script exists, and initialises
// `kestrix` when the exporter's collectors hold it. Errors: "script path is required, ...",
// "no Kestrix found in registered metrics", "script file does not exist: <path>", and
// "failed to initialize Kestrix: <why>".
errors::Error InitializeKestrix(const exporter::Registry& collectors, metrics::Kestrix& kestrix,
                                config::Settings& settings, const config::ConfigFile& file);

}  // namespace kestrix::server
