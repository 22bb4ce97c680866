// The bpftrace settings: their record and their loader, which picks them out of the
// configuration file by the kind of each value.
//
//   config::ConfigFile file = config::ReadConfigFile(path);
//   errors::Result<config::Settings> settings = config::DecodeSettings(file);
//
// Pure functions over values; safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "config/config_file.hpp"
#include "pkg/errors/error.hpp"

namespace kestrix::config {

// The keys DecodeSettings reads, all at the top level.
inline constexpr std::array<std::string_view, 4> kSettingsKeys = {"bpftrace_path", "script_path",
                                                                  "var_defs", "insecure"};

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
