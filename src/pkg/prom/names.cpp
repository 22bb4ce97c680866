/*
 * Checks name text and renders arbitrary bytes as printable quoted text. Validator and quoter both
 * advance by the length utf8::DecodeRune returns and take 0 as undecodable: the first gives up
 * there, the second escapes that byte and goes on.
 */
#include "pkg/prom/names.hpp"

#include <fmt/format.h>

#include "pkg/utf8/utf8.hpp"

namespace kestrix::prom {

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // ASCII bytes skip the decoder; empty text never enters the loop and is valid.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp;
    size_t n = utf8::DecodeRune(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool IsLegacyName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!IsLegacyChar(static_cast<unsigned char>(name[i]), i)) return false;
  }
  return true;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      uint32_t cp;
      size_t n = utf8::DecodeRune(text, i, cp);
      // Only one byte is consumed, so a well-formed character right after a broken one still
      // appears as itself.
      if (n == 0) {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        // Control characters without a short form become hex: byte 0x01 gives the four characters
        // \x01.
        if (c < 0x20 || c == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

}  // namespace kestrix::prom
