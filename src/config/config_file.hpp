// The configuration file, read once: its YAML document, or why it could not be had. Both halves
// of the configuration (the common configuration and the bpftrace settings) are decoded from
// this one reading, each by its own rules and with its own messages.
//
//   config::ConfigFile file = config::ReadConfigFile("/etc/orv-exporter/kestrix.yaml");
//   if (file.error.IsUnavailable()) ...;  // "open /etc/...: No such file or directory"
//   else if (file.error.IsInvalid()) ...; // "yaml: line 3: ..."
//   else use(file.document);              // a mapping, or null for an empty file
//
// A plain value; read it from any thread once made.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>

#include "pkg/errors/error.hpp"

namespace kestrix::config {

struct ConfigFile {
  std::string path;
  // Why there is no document: the file could not be read (Code::kUnavailable), or its text is
  // not YAML or its top level not a mapping (Code::kInvalid); none when there is one.
  errors::Error error;
  YAML::Node document;  // a mapping, or null for an empty file; only without an error
};

// The largest configuration file read: far beyond any real one.
inline constexpr size_t kMaxConfigBytes = size_t{4} << 20;

// Reads and parses the file. Never fails as such: the errors are in the result. Only a regular
// file of at most kMaxConfigBytes is read; anything else (a named pipe, a device) is a read
// error, found without waiting on it.
ConfigFile ReadConfigFile(const std::string& path);

// Parses `text` as the contents of the file at `path`.
ConfigFile ParseConfigFile(const std::string& path, std::string_view text);

}  // namespace kestrix::config
