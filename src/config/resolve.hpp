// Every setting resolved once, by one pure function, from the command line and the configuration
// file: set-up, the configuration check and a reload all call it and differ only in what they do
// with what it finds.
//
//   config::Resolved resolved = config::Resolve(options.bpftrace, config::ReadConfigFile(path));
//   if (resolved.commonError) ...;        // the common configuration holds the defaults
//   if (resolved.error) ...;              // what would stop the start
//   for (const config::ScriptSettings& script : resolved.scripts) run(script);
//
// What is resolved, in order: the common configuration (its defaults, then the file's half, all
// or nothing) and the log's size limit; the file's bpftrace settings (bpftrace_path,
// script_path, var_defs, insecure), the command line over them (a value it gave wins; a default
// only fills a gap), then the scripts to run:
// the one script with the file's `metrics` list, or each entry of the file's `scripts` list;
// and the bound on the wait for a child's probe report (--bpftrace.attach-timeout when given,
// else the file's `attach_timeout`, a duration such as 30s, else 60s); and each script's ceiling on
// the CPU its probes take (its entry's `max_cpu`, else the top level's, else none). Last, the keys
// of the file that nothing reads, each a warning that changes nothing else.
//
//   scripts:
//     - path: /etc/kestrix/scripts/biolatency.bt
//       var_defs: "usecs:hist"      # optional: "auto" when not given
//       metrics: [...]              # optional: as the top level's `metrics`
//       max_cpu: 2%                 # optional: the top level's `max_cpu` when not given
//     - path: /etc/kestrix/scripts/runqlat.bt
//
// Pure functions over values; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/config_file.hpp"
#include "config/cpu_ceiling.hpp"
#include "config/metric_settings.hpp"
#include "config/options.hpp"
#include "internal/exporter/config.hpp"
#include "pkg/errors/error.hpp"

namespace kestrix::config {

// One script to run, with its settings.
struct ScriptSettings {
  std::string path;
  std::string varDefs;
  std::vector<MetricSetting> metrics;
  // The share of one CPU the script's probes may take before its child is stopped; none for no
  // ceiling.
  std::optional<CpuCeiling> maxCpu{};

  bool operator==(const ScriptSettings&) const = default;
};

// Everything the program runs on, resolved from the command line and the configuration file:
// complete even where something failed, with defaults in the places that did, and each failure
// beside the part it concerns, for the caller to treat as its own: set-up goes on without a file
// it cannot have, the check reports it, a reload refuses it.
struct Resolved {
  std::string configPath;  // the configuration file's
  // Why the file gives nothing: it could not be read (Code::kUnavailable), or its text is not
  // YAML or its top level not a mapping (Code::kInvalid). The common configuration then keeps its
  // defaults and the bpftrace settings are the command line's.
  errors::Error fileError;
  // The common configuration (log, listen address, metrics path): the file's, or the defaults
  // where the file gives none or `commonError` says why its half did not decode (one value of
  // the wrong kind refuses the whole half).
  exporter::Config common;
  errors::Error commonError;
  // The log's size limit, `common.Logging.MaxSize` read as a size; its error when it is not one.
  errors::Result<int64_t> logMaxBytes{int64_t{0}};

  // The file's bpftrace settings; `fileSettingsError` says why there are none (the file's error,
  // or a key given twice), and then they are all empty.
  Settings file;
  errors::Error fileSettingsError;
  // The settings after the command line; the names of those it replaced, in order
  // ("BpftracePath", "ScriptPath", "VarDefs").
  Settings settings;
  std::vector<std::string> overridden;
  // The file gives a `scripts` list: the scripts come from it, or `error` says what is wrong
  // with it.
  bool scriptList = false;
  // What to run. Without a list, the one script, also when `error` says it cannot run (its
  // definitions still say something to the check); with a list, empty when `error` is set.
  std::vector<ScriptSettings> scripts;
  // How long each child may take to report its attached probes.
  std::chrono::milliseconds attachTimeout{kDefaultAttachTimeout};
  // The ceiling of the scripts whose entry gives none: the top level's `max_cpu`; none when the
  // file gives none (each script's own is in `scripts`).
  std::optional<CpuCeiling> maxCpu;
  // The first thing about the scripts that stops the start: no script (Code::kNotFound:
  // "script path is required, ..."), an entry of the `metrics` or `scripts` list of the wrong
  // form, two scripts that would serve under one name, an `attach_timeout` that is not a
  // duration above 0 ("attach_timeout: ...", or "--bpftrace.attach-timeout: ..."), a `max_cpu`
  // that is not a share of the host's CPUs ("max_cpu: ...", "scripts: line N: max_cpu: ...").
  errors::Error error;
  // What the file says that kestrix passes over, in the order of the file: a key of the top level
  // or of `log` that nothing reads, which is most often a misspelt one
  // ("config: /etc/kestrix/kestrix.yaml:3: unknown key "levl" in log"). Start-up and a reload
  // log each at warning level, and the check prints each as a warning. (An unknown key of an
  // entry of `scripts` or `metrics` is an error, in `error`.)
  std::vector<std::string> warnings;
};

// A pure function of its two inputs.
Resolved Resolve(const Options& given, const ConfigFile& file);

// The name a script's metrics are served under: its file name up to the first ".".
std::string ScriptNameOf(const std::string& path);

}  // namespace kestrix::config
