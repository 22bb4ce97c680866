// The bpftrace settings resolved once, by one pure function, from the command line and the
// configuration file: set-up, the configuration check and a reload all call it and differ only
// in what they do with what it finds.
//
//   config::ResolvedSettings resolved = config::ResolveSettings(options.bpftrace, file);
//   if (resolved.error) ...;              // what would stop the start
//   for (const config::ScriptSettings& script : resolved.scripts) run(script);
//
// What is resolved, in order: the file's settings (bpftrace_path, script_path, var_defs,
// insecure), the command line over them (a value it gave wins; a default only fills a gap), the
// script path looked up in the file once more when it is still empty, then the scripts to run:
// the one script with the file's `metrics` list, or each entry of the file's `scripts` list;
// and the bound on the wait for a child's probe report (--bpftrace.attach-timeout when given,
// else the file's `attach_timeout`, a duration such as 30s, else 60s).
//
//   scripts:
//     - path: /etc/kestrix/scripts/biolatency.bt
//       var_defs: "usecs:hist"      # optional: "auto" when not given
//       metrics: [...]              # optional: as the top level's `metrics`
//     - path: /etc/kestrix/scripts/runqlat.bt
//
// Pure functions over values; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/config_file.hpp"
#include "config/metric_settings.hpp"
#include "config/options.hpp"
#include "pkg/errors/error.hpp"

namespace kestrix::config {

// One script to run, with its settings.
struct ScriptSettings {
  std::string path;
  std::string varDefs;
  std::vector<MetricSetting> metrics;

  bool operator==(const ScriptSettings&) const = default;
};

struct ResolvedSettings {
  // The file's settings; `fileError` says why there are none (the file could not be read or
  // parsed), and then they are all empty.
  Settings file;
  errors::Error fileError;
  // The settings after the command line; the names of those it replaced, in order
  // ("BpftracePath", "ScriptPath", "VarDefs").
  Settings settings;
  std::vector<std::string> overridden;
  // The script path was still empty after the command line and was found in the file.
  bool scriptPathFromFile = false;
  // The file gives a `scripts` list: the scripts come from it, or `error` says what is wrong
  // with it.
  bool scriptList = false;
  // What to run; empty when `error` says why there is nothing.
  std::vector<ScriptSettings> scripts;
  // How long each child may take to report its attached probes.
  std::chrono::milliseconds attachTimeout{kDefaultAttachTimeout};
  // The first thing that would stop the start: no script (Code::kNotFound: "script path is
  // required, ..."), an entry of the `metrics` or
  // `scripts` list of the wrong form, two scripts that would serve under one name, an
  // `attach_timeout` that is not a duration above 0 ("attach_timeout: ...", or
  // "--bpftrace.attach-timeout: ...").
  errors::Error error;
};

ResolvedSettings ResolveSettings(const Options& given, const ConfigFile& file);

// The name a script's metrics are served under: its file name up to the first ".".
std::string ScriptNameOf(const std::string& path);

}  // namespace kestrix::config
