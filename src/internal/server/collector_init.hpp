// The last set-up step before the HTTP listener starts: settling the script path, finding the
// bpftrace collectors among the exporter's collectors, and starting a bpftrace for each script.
//
//   errors::Error err = InitializeKestrix(collectors, scripts, resolved);
//
// Runs on the main thread, before any gathering.
#pragma once

#include "config/resolve.hpp"
#include "internal/exporter/registry.hpp"
#include "internal/metrics/scripts.hpp"
#include "pkg/errors/error.hpp"

namespace kestrix::server {

// Logs how the script path was settled (the file's "script_path" looked up once more when the
// settings had none), checks that each script exists, and starts `scripts` when the exporter's
// collectors hold it. Errors: "script path is required, ...", "no Kestrix found in registered
// metrics", "script file does not exist: <path>", and "failed to initialize Kestrix: <why>"
// (for a setting of the file that does not fit too).
errors::Error InitializeKestrix(const exporter::Registry& collectors, metrics::Scripts& scripts,
                                const config::ResolvedSettings& resolved);

}  // namespace kestrix::server
