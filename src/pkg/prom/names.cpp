#include "pkg/prom/names.hpp"

#include "pkg/utf8/quote.hpp"
#include "pkg/utf8/utf8.hpp"

namespace kestrix::prom {

namespace {

// Go's quoted form, but with only \n, \t and \r by letter, the other control characters and each
// byte that is not UTF-8 as \x, and every well-formed character as it is.
constexpr utf8::QuoteStyle kMessageQuoting{.allLetterEscapes = false,
                                           .control = utf8::ControlEscape::kHex,
                                           .runes = utf8::RuneEscape::kNone,
                                           .badByte = utf8::BadByte::kHex,
                                           .html = false};

}  // namespace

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

void AppendQuote(std::string& out, std::string_view text) {
  utf8::AppendQuoted(out, text, kMessageQuoting);
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuote(out, text);
  return out;
}

}  // namespace kestrix::prom
