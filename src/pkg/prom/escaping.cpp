/*
 * Rewrites names one code point at a time under the chosen scheme, and maps schemes to and from
 * their parameter names through one table.
 */
#include "pkg/prom/escaping.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "pkg/prom/names.hpp"
#include "pkg/utf8/utf8.hpp"

namespace kestrix::prom {

namespace {

constexpr std::array<std::pair<std::string_view, EscapingScheme>, 4> kSchemes{{
    {"underscores", EscapingScheme::kUnderscores},
    {"dots", EscapingScheme::kDots},
    {"values", EscapingScheme::kValues},
    {"allow-utf-8", EscapingScheme::kAllowUtf8},
}};

constexpr std::string_view kValuesPrefix = "U__";
constexpr std::string_view kInvalidRune = "_FFFD_";

// The range check comes before the cast, which would otherwise cut U+0141 down to 0x41, the letter
// A.
bool IsLegacyRune(uint32_t cp, size_t pos) {
  return cp < 0x80 && IsLegacyChar(static_cast<unsigned char>(cp), pos);
}

}  // namespace

std::string_view EscapingSchemeName(EscapingScheme scheme) {
  for (const auto& [name, s] : kSchemes) {
    if (s == scheme) return name;
  }
  return "underscores";
}

std::optional<EscapingScheme> ParseEscapingScheme(std::string_view name) {
  for (const auto& [n, s] : kSchemes) {
    if (n == name) return s;
  }
  return std::nullopt;
}

std::string_view EscapeName(std::string_view name, EscapingScheme scheme, std::string& scratch) {
  // The view returned here depends on `name` and leaves `scratch` alone. Past this line `name`
  // must not point into `scratch`, which is cleared before `name` is read.
  if (scheme == EscapingScheme::kAllowUtf8 || name.empty() || IsLegacyName(name)) return name;
  scratch.clear();
  if (scheme == EscapingScheme::kValues) scratch.append(kValuesPrefix);
  // Counts bytes of `name`, not of the output, so the "U__" prefix does not shift the positions
  // that IsLegacyRune judges.
  size_t pos = 0;
  while (pos < name.size()) {
    uint32_t cp = 0;
    size_t len = utf8::DecodeRune(name, pos, cp);
    bool valid = len != 0;
    if (!valid) len = 1;  // a stray byte stands for one character
    switch (scheme) {
      case EscapingScheme::kUnderscores:
        scratch.push_back(valid && IsLegacyRune(cp, pos) ? static_cast<char>(cp) : '_');
        break;
      case EscapingScheme::kDots:
        // Tested before the legacy check, which could let a single underscore through. So "a.b_c"
        // becomes "a_dot_b__c".
        if (valid && cp == '_') {
          scratch.append("__");
        } else if (valid && cp == '.') {
          scratch.append("_dot_");
        } else if (valid && IsLegacyRune(cp, pos)) {
          scratch.push_back(static_cast<char>(cp));
        } else {
          scratch.append("__");
        }
        break;
      case EscapingScheme::kValues:
        if (!valid) {
          // In upper case, while the hex below is lower case: a decoded U+FFFD gives "_fffd_" and
          // stays distinct from a stray byte.
          scratch.append(kInvalidRune);
        } else if (cp == '_') {
          scratch.append("__");
        } else if (IsLegacyRune(cp, pos)) {
          scratch.push_back(static_cast<char>(cp));
        } else {
          // For example, "a.b" becomes "U__a_2e_b".
          fmt::format_to(std::back_inserter(scratch), "_{:x}_", cp);
        }
        break;
      // Already returned at the top.
      case EscapingScheme::kAllowUtf8:
        break;
    }
    pos += len;
  }
  return scratch;
}

}  // namespace kestrix::prom
