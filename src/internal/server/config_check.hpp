// The configuration check (--config.check): what set-up would meet, found without serving, so
// that a bad edit fails `systemctl restart` (the unit's ExecStartPre) with a clear message
// rather than a service that starts, fails and restarts. It reads the configuration file and the
// web configuration, applies the command line and settles the script path as set-up does,
// checks that the script exists and the variable definitions parse, asks bpftrace its version,
// and has bpftrace compile the copy of the script it would run.
//
//   size_t errors = CheckConfiguration(options, [](const Finding& f) {
//     fmt::print("{}\n", f.Line());   // "bpftrace: v0.17.0 at /usr/bin/bpftrace"
//   });
//
// It writes nothing but the script's temporary copy (removed before it returns), neither logs
// to the log file nor creates its folder, and leaves no bpftrace running. Runs on the main
// thread, which bpftrace's checking run is tied to.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "internal/server/options.hpp"

namespace kestrix::server {

// How long bpftrace may take to tell its version, and to check the script (bpftrace 0.22 and
// later attach the probes while checking, which for thousands of probes takes a while).
inline constexpr std::chrono::seconds kCheckVersionWait{5};
inline constexpr std::chrono::seconds kCheckScriptWait{60};

// One thing the check found.
struct Finding {
  enum class Kind { kFound, kWarning, kError };
  Kind kind = Kind::kFound;
  std::string text;

  // The line printed: the text as it is, after "warning: " or after "error: ".
  std::string Line() const;
};

using FindingSink = std::function<void(const Finding&)>;

// Runs the check on the parsed command line (the configuration file path already settled by
// ParseCommandLine), handing each finding to `report` as soon as it is made, in the order
// above. Returns the number of errors; warnings (a configuration file that cannot be read,
// which set-up also goes on without; no variable defined; a defined variable the script never
// names) do not count.
size_t CheckConfiguration(const Options& options, const FindingSink& report);

}  // namespace kestrix::server
