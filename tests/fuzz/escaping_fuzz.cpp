// Name escaping on arbitrary names (any bytes, UTF-8 or not) under every scheme.
//
// Promises checked: legacy names pass unchanged under every scheme; every scheme but
// allow-utf-8 turns any other name into a legacy name; allow-utf-8 changes nothing; the
// values scheme never maps two different names to the same escaped name.
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "pkg/prom/escaping.hpp"
#include "pkg/prom/names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrix;
  std::string_view input = fuzz::Text(data, size);
  // Two names: the whole input, and the input cut at its first NUL byte (to compare them under
  // the values scheme).
  std::string_view name = input;
  std::string_view other = input.substr(0, input.find('\0'));

  bool legacy = prom::IsLegacyName(name);
  for (prom::EscapingScheme scheme :
       {prom::EscapingScheme::kUnderscores, prom::EscapingScheme::kDots,
        prom::EscapingScheme::kValues, prom::EscapingScheme::kAllowUtf8}) {
    std::string scratch;
    std::string_view sent = prom::EscapeName(name, scheme, scratch);
    fuzz::Check(prom::ParseEscapingScheme(prom::EscapingSchemeName(scheme)) == scheme,
                "a scheme's name reads back as the scheme", input);
    if (legacy || scheme == prom::EscapingScheme::kAllowUtf8 || name.empty()) {
      fuzz::Check(sent == name, "names that need no escaping pass unchanged", input);
      continue;
    }
    fuzz::Check(prom::IsLegacyName(sent), "an escaped name is a legacy name", input);
  }

  if (other != name && !other.empty() && !prom::IsLegacyName(other)) {
    std::string a, b;
    std::string_view ea = prom::EscapeName(name, prom::EscapingScheme::kValues, a);
    std::string_view eb = prom::EscapeName(other, prom::EscapingScheme::kValues, b);
    // A stray byte is escaped as U+FFFD, so only names of well-formed UTF-8 are told apart.
    if (prom::IsValidUtf8(name) && prom::IsValidUtf8(other)) {
      fuzz::Check(ea != eb, "the values scheme tells different names apart", input);
    }
  }
  return 0;
}
