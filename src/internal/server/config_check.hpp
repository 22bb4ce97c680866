// The configuration check (--config.check): what set-up would meet, found without serving, so
// that a bad edit fails `systemctl restart` (the unit's ExecStartPre) with a clear message
// rather than a service that starts, fails and restarts. It is the start-up itself, run over the
// same resolved settings with places that only look: the configuration file, the web
// configuration, each script (that it exists, and what its variable definitions serve),
// bpftrace's version, and bpftrace's own check of the copy of each script it would run.
//
//   ConfigCheck check(options, [](const Finding& f) {
//     fmt::print("{}\n", f.Line());   // "bpftrace: v0.17.0 at /usr/bin/bpftrace"
//   });
//   (void)StartUp(config::Resolve(options.bpftrace, config::ReadConfigFile(path)), check);
//   size_t errors = check.Errors();
//
// It writes nothing but the script's temporary copy (removed before it returns), neither logs
// to the log file nor creates its folder, and leaves no bpftrace running. Runs on the main
// thread, which bpftrace's checking run is tied to.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "config/resolve.hpp"
#include "internal/server/options.hpp"
#include "internal/server/start_up.hpp"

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

class CheckReport;  // hands the findings on and counts the errors among them

// The start-up's places when it only looks (see StartUp): each step hands its findings to the
// sink as soon as they are made, in the order above, and lets the start-up go on. Warnings (a
// configuration file that cannot be read, which set-up also goes on without; a key of the file
// that nothing reads; no variable defined; a defined variable the script never names, or whose
// kind the script contradicts; bpftrace's own warnings) do not count as errors. bpftrace's own
// errors about a script it refuses are findings, in the terms of the user's script
// (bpftrace::PreparedScript::InUsersTerms), beside the refusal, the one error counted; what
// bpftrace writes on standard error is also passed on there as it wrote it.
class ConfigCheck final : public StartUpPlaces {
 public:
  // `options` is the parsed command line (the configuration file path settled by
  // ParseCommandLine); it must outlive the check.
  ConfigCheck(const Options& options, FindingSink sink);
  ~ConfigCheck() override;
  ConfigCheck(const ConfigCheck&) = delete;
  ConfigCheck& operator=(const ConfigCheck&) = delete;

  // What the file gave: "config: <path>", or why it gives nothing or not all; then each of its
  // keys that nothing reads (config::Resolved::warnings).
  errors::Error Configuration(const config::Resolved& resolved) override;
  // The web configuration, when one is named.
  errors::Error HttpServer(const config::Resolved& resolved) override;
  // Each script (exists, reads, its definitions), bpftrace's version, and bpftrace's own check
  // of each script.
  errors::Error Scripts(const config::Resolved& resolved) override;

  // The errors found so far.
  size_t Errors() const;

 private:
  const Options& options_;
  std::unique_ptr<CheckReport> report_;
};

}  // namespace kestrix::server
