// Tests on metric and label names, and Go-style quoting of texts for error messages.
//
//   if (!prom::IsValidUtf8(name)) ...;
//   bool plain = prom::IsLegacyName("bpftrace_tcp_hits");   // true
//   std::string q = prom::Quote("a\"b");                     // "\"a\\\"b\""
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrix::prom {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool IsValidUtf8(std::string_view text);

// True when `name` is written with the classic character set: not empty, an ASCII letter, "_"
// or ":" first, then ASCII letters, digits, "_" or ":". Such names are never escaped or quoted.
bool IsLegacyName(std::string_view name);

// True when `c` may stand at byte position `pos` of a legacy name.
constexpr bool IsLegacyChar(unsigned char c, size_t pos) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         (c >= '0' && c <= '9' && pos > 0);
}

// `text` in double quotes with backslash, double quote and control characters escaped (each
// byte that is not UTF-8 as \xff), for error messages that must show a name exactly.
std::string Quote(std::string_view text);
// Appends Quote(text) to `out`.
void AppendQuote(std::string& out, std::string_view text);

}  // namespace kestrix::prom
