// The dashboard of a configuration (--config.dashboard): the start-up run over the resolved
// settings with places that only gather what each script serves, as the configuration check
// does, so that the dashboard shows what a start with the same options would serve. It reads
// the configuration file and the scripts, and nothing else: no log file, no web configuration,
// no port, no bpftrace.
//
//   ConfigDashboard dashboard(options, [](const Finding& f) { print on stderr });
//   (void)StartUp(resolved, dashboard);
//   if (dashboard.Errors() == 0) fmt::print("{}", dashboard.Json());
//
// A script that cannot be read is a warning when its definitions are written out (var_defs
// without "auto", no `metrics` list): they alone say what it serves, so that a dashboard can be
// made on a machine without the scripts. It is an error when its definitions are read from it.
// Runs on the main thread, as the check does.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "config/resolve.hpp"
#include "internal/server/config_check.hpp"
#include "internal/server/dashboard.hpp"
#include "internal/server/options.hpp"
#include "internal/server/start_up.hpp"

namespace kestrix::server {

class ConfigDashboard final : public StartUpPlaces {
 public:
  // `options` is the parsed command line; it must outlive the dashboard. The sink gets the
  // warnings and errors, in the check's words.
  ConfigDashboard(const Options& options, FindingSink sink);
  ~ConfigDashboard() override;
  ConfigDashboard(const ConfigDashboard&) = delete;
  ConfigDashboard& operator=(const ConfigDashboard&) = delete;

  // What the file gives, as the check finds it.
  errors::Error Configuration(const config::Resolved& resolved) override;
  // Nothing: the dashboard does not depend on how kestrix is reached.
  errors::Error HttpServer(const config::Resolved& resolved) override;
  // What each script serves.
  errors::Error Scripts(const config::Resolved& resolved) override;

  // The errors found so far.
  size_t Errors() const;
  // The dashboard of the scripts gathered (see MakeDashboard).
  std::string Json() const;

 private:
  void gather(const config::ScriptSettings& script, const errors::Error& listError);
  void warn(std::string text);
  void fail(std::string text);

  const FindingSink sink_;
  ConfigCheck check_;  // the configuration file's findings, in the check's words
  size_t errors_ = 0;
  std::vector<DashboardScript> scripts_;
};

}  // namespace kestrix::server
