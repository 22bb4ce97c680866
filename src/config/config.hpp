// The bpftrace settings: their record, their command-line options and their loader, which
// picks them out of the configuration file by the kind of each value.
//
//   errors::Result<config::Settings> settings = config::LoadConfigFile(path);
//
// The option values are written only while the command line is parsed; read-only afterwards.
#pragma once

#include <string>

#include "pkg/errors/error.hpp"

namespace kestrix::config {

struct Settings {
  std::string BpftracePath;
  std::string ScriptPath;
  std::string VarDefs;
  bool Insecure = false;
};

// The record with its field names: {BpftracePath:P ScriptPath:S VarDefs:D Insecure:false}.
std::string FormatSettings(const Settings& settings);

// Reads the configuration file and takes `bpftrace_path`, `script_path` and `var_defs` when
// they are strings and `insecure` when it is a boolean. Fails when the file cannot be read or
// is not YAML; the caller then does not use the record.
errors::Result<Settings> LoadConfigFile(const std::string& path);

// A text option's value, and whether the command line gave it (rather than its default).
struct TextOption {
  std::string value;
  bool given = false;
};

const TextOption& BpftracePathOption();  // --bpftrace.path, default "/usr/bin/bpftrace"
const TextOption& ScriptPathOption();    // --script.path, default ""
const TextOption& VarDefsOption();       // --var.defs, default ""
bool InsecureOption();                   // --insecure

}  // namespace kestrix::config
