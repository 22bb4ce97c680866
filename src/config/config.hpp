// The bpftrace settings: their record and their loader, which picks them out of the
// configuration file by the kind of each value.
//
//   config::ConfigFile file = config::ReadConfigFile(path);
//   errors::Result<config::Settings> settings = config::DecodeSettings(file);
//
// Pure functions over values; safe from any thread.
#pragma once

#include <string>

#include "config/config_file.hpp"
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

// Takes `bpftrace_path`, `script_path` and `var_defs` when they are strings and `insecure` when
// it is a boolean; any other kind is passed over in silence. Fails when the file could not be
// read or parsed, or names a key twice.
errors::Result<Settings> DecodeSettings(const ConfigFile& file);

}  // namespace kestrix::config
