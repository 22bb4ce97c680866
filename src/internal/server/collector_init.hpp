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

// Logs the settings it starts with, checks that each script exists, and starts `scripts` when the
// exporter's collectors hold it. Errors: "script path is required, ...", "no Kestrix found in
// registered metrics", "script file does not exist: <path>", and "failed to initialize Kestrix:
// <why>" (for a setting of the file that does not fit too).
errors::Error InitializeKestrix(const exporter::Registry& collectors, metrics::Scripts& scripts,
                                const config::Resolved& resolved);

// "script file does not exist: <path>" when nothing is at `path`; none for anything else, even a
// file that cannot be read, which bpftrace reports in its own words.
errors::Error CheckScriptExists(const std::string& path);

}  // namespace kestrix::server
