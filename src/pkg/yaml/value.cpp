/*
 * Works out the type of a YAML scalar from its text and converts it, since yaml-cpp keeps scalars
 * as strings. KindOf looks at the node's structure, then its tag, then runs the text tests in a
 * fixed order. YamlBoolValue relies on that classification, while YamlIntegerValue checks its text
 * again and can fail on range. ParseYaml and FindKey turn exceptions from yaml-cpp into error
 * results.
 */
#include "pkg/yaml/value.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <string>

namespace kestrix::yaml {
namespace {

// yaml-cpp gives a quoted scalar this tag, which is how "12" in quotes is told from a plain 12.
constexpr std::string_view kQuotedTag = "!";
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <typename Pred>
bool AllOf(std::string_view s, Pred pred) {
  // No characters is a failure, so a bare "0x" or a lone sign is not an integer.
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool IsNullText(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Only these spellings count: yes, no, on and off, booleans in YAML 1.1, stay strings, and so does
// a mixed case such as "tRUE".
bool IsBoolText(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

// Integer forms: [-+]?[0-9]+, 0x[0-9a-fA-F]+, 0o[0-7]+, 0b[01]+.
bool IsIntegerText(std::string_view s) {
  // The prefixed forms take no sign: "-0x10" loses its minus below, then fails on the x, and ends
  // up a string. A leading zero alone does not mean octal, so "010" is ten.
  if (s.starts_with("0x")) return AllOf(s.substr(2), IsHexDigit);
  if (s.starts_with("0o")) return AllOf(s.substr(2), [](char c) { return c >= '0' && c <= '7'; });
  if (s.starts_with("0b")) return AllOf(s.substr(2), [](char c) { return c == '0' || c == '1'; });
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  return AllOf(s, IsDigit);
}

// Float forms: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, [-+]?.inf, .nan.
bool IsFloatText(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  size_t i = 0;
  size_t wholeDigits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++wholeDigits;
  size_t fractionDigits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++fractionDigits;
    // ".5" needs its digits; "5." is a float on its own.
    if (wholeDigits == 0 && fractionDigits == 0) return false;
  } else if (wholeDigits == 0) {
    return false;
  }
  // An exponent mark needs digits after it: "1.5e-3" is read to its end and accepted, "1e" is
  // refused and becomes a string.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exponentDigits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exponentDigits;
    if (exponentDigits == 0) return false;
  }
  return i == s.size();
}

std::string_view PlainText(const YAML::Node& node) { return node.Scalar(); }

}  // namespace

// The order of the tests matters. An undefined node comes first because yaml-cpp can throw when
// asked for its type. The tag comes before the text, so a quoted "" or "true" is a string.
// Integers come before floats because the float form also matches "12".
YamlKind KindOf(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return YamlKind::kNull;
  if (node.IsSequence()) return YamlKind::kSequence;
  if (node.IsMap()) return YamlKind::kMapping;
  const std::string& tag = node.Tag();
  if (tag == kQuotedTag || tag == kStrTag) return YamlKind::kString;
  std::string_view text = PlainText(node);
  if (IsNullText(text)) return YamlKind::kNull;
  if (IsBoolText(text)) return YamlKind::kBool;
  if (IsIntegerText(text)) return YamlKind::kInteger;
  if (IsFloatText(text)) return YamlKind::kFloat;
  return YamlKind::kString;
}

std::string_view KindName(YamlKind kind) {
  switch (kind) {
    case YamlKind::kNull:
      return "a null";
    case YamlKind::kBool:
      return "a boolean";
    case YamlKind::kInteger:
      return "an integer";
    case YamlKind::kFloat:
      return "a float";
    case YamlKind::kString:
      return "a string";
    case YamlKind::kSequence:
      return "a sequence";
    case YamlKind::kMapping:
      return "a mapping";
  }
  return "a value";
}

// The text must be one that KindOf calls a boolean: the first letter alone decides, and an empty
// text has none to look at.
bool YamlBoolValue(std::string_view text) { return text.front() == 't' || text.front() == 'T'; }

errors::Result<int64_t> YamlIntegerValue(std::string_view text) {
  int base = 10;
  bool negative = false;
  std::string_view digits = text;
  if (digits.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0b")) {
    base = 2;
    digits.remove_prefix(2);
  } else if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, magnitude, base);
  if (ec == std::errc::result_out_of_range) return errors::Error("value out of range");
  // Stopping short of the end is an error too, so "12ab" is refused rather than read as 12.
  if (ec != std::errc() || ptr != end) return errors::Errorf("invalid integer \"{}\"", text);
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  if (negative) {
    // The negative side reaches one further: a magnitude of 9223372036854775808 is the lowest
    // int64_t when negated, but out of range when positive.
    if (magnitude > kMaxPositive + 1) return errors::Error("value out of range");
    // Negating while still unsigned avoids signed overflow: for 5 it gives 2^64 - 5, which
    // converts to -5.
    return static_cast<int64_t>(~magnitude + 1);
  }
  if (magnitude > kMaxPositive) return errors::Error("value out of range");
  return static_cast<int64_t>(magnitude);
}

double YamlFloatValue(std::string_view text) {
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  bool negative = !text.empty() && text.front() == '-';
  // std::from_chars takes no leading plus, so the sign is removed here and applied at the end,
  // which also keeps "-0.0" a negative zero.
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (text == ".inf" || text == ".Inf" || text == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  double value = 0;
  auto [ptr, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large to be finite, or so small it is zero: tell them apart by the exponent sign.
    bool tiny =
        text.find("e-") != std::string_view::npos || text.find("E-") != std::string_view::npos;
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  }
  return negative ? -value : value;
}

// yaml-cpp counts lines from 0, people and editors from 1.
int LineOf(const YAML::Node& node) { return node.Mark().line + 1; }

errors::Result<YAML::Node> ParseYaml(std::string_view text) {
  try {
    // Loads the first document only; an empty text gives a null node, not an error.
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return errors::Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  } catch (const std::exception& e) {
    return errors::Errorf("yaml: {}", e.what());
  }
}

errors::Result<std::optional<YAML::Node>> FindKey(const YAML::Node& mapping, std::string_view key) {
  std::optional<YAML::Node> found;
  std::optional<int> foundLine;
  try {
    for (const auto& entry : mapping) {
      const YAML::Node& name = entry.first;
      if (!name.IsScalar() || name.Scalar() != key) continue;
      if (foundLine) {
        return errors::Errorf("yaml: line {}: mapping key \"{}\" already defined at line {}",
                              LineOf(name), key, *foundLine);
      }
      found = entry.second;
      foundLine = LineOf(name);
    }
  } catch (const std::exception& e) {
    return errors::Errorf("yaml: {}", e.what());
  }
  return found;
}

errors::Error ExpectTopLevelMapping(const YAML::Node& document) {
  YamlKind kind = KindOf(document);
  // Null passes as well, so an empty file, or one with only comments, counts as a mapping without
  // keys.
  if (kind == YamlKind::kMapping || kind == YamlKind::kNull) return {};
  return errors::Errorf("yaml: line {}: expected a mapping at the top level, found {}",
                        LineOf(document), KindName(kind));
}

}  // namespace kestrix::yaml
