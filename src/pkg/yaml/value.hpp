// How the values of a YAML document (kestrix's configuration file, the web configuration file)
// are told apart by kind. yaml-cpp keeps every scalar as text and marks only whether it was
// quoted (tag "!") or plain (tag "?"); the kind of a plain scalar is resolved here by the YAML
// core schema, so that a plain 5 is a number, true a boolean, ~ a null, and 24h or
// /usr/bin/bpftrace a string.
//
//   errors::Result<YAML::Node> doc = yaml::ParseYaml(text);
//   if (yaml::KindOf(doc.value()["insecure"]) == yaml::YamlKind::kBool) ...
//
// yaml-cpp throws; every function here catches and returns errors as values instead.
// Pure functions over values the caller owns; safe from any thread on distinct nodes.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/error.hpp"

namespace kestrix::yaml {

enum class YamlKind { kNull, kBool, kInteger, kFloat, kString, kSequence, kMapping };

// The kind of a node: quoted scalars and scalars tagged !!str are strings; plain scalars
// resolve to null, boolean, integer, float or, failing all of these, string.
YamlKind KindOf(const YAML::Node& node);

// The kind with its article, for messages: "a null", "an integer", "a mapping", ...
std::string_view KindName(YamlKind kind);

// The value of a plain scalar of kind kBool.
bool YamlBoolValue(std::string_view text);

// The value of a plain scalar of kind kInteger (decimal, 0x hex, 0o octal, 0b binary);
// "value out of range" when it does not fit a signed 64-bit integer.
errors::Result<int64_t> YamlIntegerValue(std::string_view text);

// The value of a plain scalar of kind kFloat, including .inf and .nan.
double YamlFloatValue(std::string_view text);

// The line (counted from 1) on which a node starts, as the reader's messages count them.
int LineOf(const YAML::Node& node);

// Reads the first document of `text`. Syntax errors read "yaml: line N: <reason>". An empty
// text gives a null document.
errors::Result<YAML::Node> ParseYaml(std::string_view text);

// The value of `key` in a mapping, or none when it is absent. A key given twice is an error,
// "yaml: line N: mapping key \"<key>\" already defined at line M", since one of the two would
// be dropped without a word.
errors::Result<std::optional<YAML::Node>> FindKey(const YAML::Node& mapping, std::string_view key);

// An error unless the document is a mapping or empty (null), for a file whose top level must
// be a mapping: "yaml: line N: expected a mapping at the top level, found <kind>".
errors::Error ExpectTopLevelMapping(const YAML::Node& document);

}  // namespace kestrix::yaml
