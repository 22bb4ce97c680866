// The host check (pkg/hostcheck) as the start-up uses it: run for the bpftrace version kestrix
// asked, its findings told in the log at start, and in --config.check's findings.
//
//   for (const hostcheck::Finding& f : CheckHost(version)) ...;
//   LogHost(CheckHost(version));   // "Host: tracefs: mounted at /sys/kernel/tracing", ...
//
// Reads files only; safe from any thread.
#pragma once

#include <optional>
#include <vector>

#include "pkg/bpftrace/version.hpp"
#include "pkg/hostcheck/hostcheck.hpp"

namespace kestrix::server {

// The running host's findings, for `version` (none when bpftrace did not tell it).
std::vector<hostcheck::Finding> CheckHost(const std::optional<bpftrace::Version>& version);

// Each finding once: at info when it is ok, at warning otherwise.
void LogHost(const std::vector<hostcheck::Finding>& found);

}  // namespace kestrix::server
