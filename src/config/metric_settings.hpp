// The settings of single variables in the configuration file, beside `var_defs`: their labels,
// how each label's values are decoded, help texts and a bound on series.
//
//   metrics:
//     - variable: opens          # @opens[comm, pid]; "@" is the anonymous map
//       kind: countermap         # as in var_defs; optional where the script tells it
//       labels: [comm, pid]      # the key's fields, in order; default [key]
//       decode: {pid: none}      # per label: cgroup, errno, signal, syscall, uid, none
//       help: "files opened, by command and process"
//       max_series: 1000
//
//   errors::Result<std::vector<config::MetricSetting>> metrics =
//   config::DecodeMetricSettings(file);
//
// Decoding checks the form of each entry (known keys, values of the right kind, each variable
// once); what an entry asks of its script (a key with that many fields, a decoder on a number) is
// checked where the script is read. Pure functions over values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config_file.hpp"
#include "pkg/errors/error.hpp"

namespace kestrix::config {

// The key of the list, at the top level and in an entry of `scripts`.
inline constexpr std::string_view kMetricsKey = "metrics";

struct MetricSetting {
  std::string variable;             // without "@"; "@" for the anonymous map
  std::string kind;                 // as in var_defs; empty when not given
  std::vector<std::string> labels;  // the key's fields, in order; empty when not given
  // Label to decoder name, in the order written.
  std::vector<std::pair<std::string, std::string>> decode;
  std::optional<std::string> help;
  std::optional<uint64_t> maxSeries;
  int line = 0;  // where the entry starts in the file, for messages

  bool operator==(const MetricSetting&) const = default;
};

// The entries of the file's `metrics` list; none when the file has no such key (or could not be
// read: that is said elsewhere). Fails, naming the line, on an entry of the wrong form.
errors::Result<std::vector<MetricSetting>> DecodeMetricSettings(const ConfigFile& file);

}  // namespace kestrix::config
