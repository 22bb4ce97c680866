// Name escaping for scrapers that accept only the classic metric-name character set.
//
//   std::string scratch;
//   std::string_view sent = prom::EscapeName("bpftrace_tcp-life_bytes",
//                                            prom::EscapingScheme::kUnderscores, scratch);
//   // "bpftrace_tcp_life_bytes"
//
// Legacy names (see IsLegacyName) pass unchanged under every scheme. Pure functions; safe from
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrix::prom {

enum class EscapingScheme {
  kUnderscores,  // every character not allowed at its place becomes "_"
  kDots,         // "_" -> "__", "." -> "_dot_", other characters not allowed -> "__"
  kValues,       // "U__" prefix, "_" -> "__", others as "_<hex code point>_"
  kAllowUtf8,    // names unchanged
};

// The scheme's name as it appears in the "escaping" media type parameter.
std::string_view EscapingSchemeName(EscapingScheme scheme);
// The scheme of a parameter value; none for an unknown value.
std::optional<EscapingScheme> ParseEscapingScheme(std::string_view name);

// The name as the scheme sends it: a view of `name` itself when it is unchanged, else of
// `scratch`, which it overwrites.
std::string_view EscapeName(std::string_view name, EscapingScheme scheme, std::string& scratch);

}  // namespace kestrix::prom
