// Decodes the common half of the configuration file (logging, address, port, metrics path)
// over a record that holds the values to keep where the file is silent.
//
//   exporter::Config common = exporter::DefaultConfig();
//   if (errors::Error err = config::DecodeCommon(file.document, common)) ...  // unchanged
//
// What each key takes:
//   level, log_path, max_size, address, metricsPath  any scalar, by its written text
//   port      a YAML integer; a float is cut toward zero; a quoted number is refused
//   max_age   a duration text (24h, 1h30m) or a number of nanoseconds (a float cut)
//   log       a mapping of the four logging keys
// A key present with an empty value or a null sets the zero value (for `log`, all four
// logging fields). A value of the wrong kind, or a key given twice, fails the whole file. Other
// keys, at any level, are passed over here (config::Resolve warns of those no part of kestrix
// reads). Error texts name the line, like the YAML reader's: "yaml: line 3: port: expected an
// integer, found a string".
//
// A pure function; safe from any thread.
#pragma once

#include <yaml-cpp/yaml.h>

#include <array>
#include <string_view>

#include "internal/exporter/config.hpp"
#include "pkg/errors/error.hpp"

namespace kestrix::config {

// The keys DecodeCommon reads at the top level, and in the mapping of `log`.
inline constexpr std::string_view kLogKey = "log";
inline constexpr std::array<std::string_view, 4> kCommonKeys = {kLogKey, "address", "port",
                                                                "metricsPath"};
inline constexpr std::array<std::string_view, 4> kLogKeys = {"level", "log_path", "max_size",
                                                             "max_age"};

// All or nothing: `out` changes only when the whole document decodes. `document` is a file's
// top level as config::ReadConfigFile gives it: a mapping, or null for an empty file.
errors::Error DecodeCommon(const YAML::Node& document, exporter::Config& out);

}  // namespace kestrix::config
