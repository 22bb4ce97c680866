// Decoding of UTF-8, one character at a time, for the places that escape or check text by
// character (metric names, the quoting of text).
//
//   uint32_t cp;
//   size_t n = utf8::DecodeRune(text, i, cp);   // 0: not well-formed UTF-8 at text[i]
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrix::utf8 {

// Decodes the character at `text[pos]` into `codePoint`; returns its length in bytes, or 0 when
// the bytes there are not well-formed UTF-8 (overlong forms, surrogates, code points past
// U+10FFFF and cut sequences included). Precondition: pos < text.size().
inline size_t DecodeRune(std::string_view text, size_t pos, uint32_t& codePoint) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  size_t left = text.size() - pos;
  unsigned char c = *p;
  if (c < 0x80) {
    codePoint = c;
    return 1;
  }
  size_t more;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    more = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    more = 2;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    more = 3;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (left <= more) return 0;
  for (size_t i = 1; i <= more; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Overlong three- and four-byte forms, surrogates and code points past the last plane.
  if ((more == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (more == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  codePoint = cp;
  return more + 1;
}

}  // namespace kestrix::utf8
