#include "pkg/utf8/quote.hpp"

#include <array>

#include "pkg/utf8/utf8.hpp"

namespace kestrix::utf8 {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The bytes that every style copies as they are: printable ASCII but for the quote, the
// backslash and the characters that mean something to HTML. The others are looked at one by one.
constexpr std::array<bool, 256> kAlwaysPlain = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x7F; ++c) plain[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
  return plain;
}();

// Non-ASCII code points that are not printable: control and format characters, separators
// other than the ASCII space, private use and non-characters.
bool IsUnprintable(uint32_t cp) {
  if (cp >= 0x80 && cp <= 0xA0) return true;
  if (cp == 0xAD || cp == 0x1680 || cp == 0x180E || cp == 0x3000 || cp == 0xFEFF) return true;
  if (cp >= 0x600 && cp <= 0x605) return true;
  if (cp == 0x61C || cp == 0x6DD || cp == 0x70F) return true;
  if (cp >= 0x2000 && cp <= 0x200F) return true;
  if (cp >= 0x2028 && cp <= 0x202F) return true;
  if (cp >= 0x205F && cp <= 0x206F) return true;
  if (cp >= 0xE000 && cp <= 0xF8FF) return true;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return true;
  if ((cp & 0xFFFE) == 0xFFFE) return true;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return true;
  if (cp >= 0xE0000) return true;
  return false;
}

bool EscapesRune(uint32_t cp, RuneEscape runes) {
  switch (runes) {
    case RuneEscape::kNone:
      return false;
    case RuneEscape::kLineSeparators:
      return cp == 0x2028 || cp == 0x2029;
    case RuneEscape::kUnprintable:
      return IsUnprintable(cp);
  }
  return false;
}

// `value`'s lowest `digits` hexadecimal digits, in lower case.
void AppendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(value >> shift) & 0xF]);
  }
}

// The letter that follows the backslash in the escape of `c`, or 0 when it has none.
char LetterOf(unsigned char c, bool allLetterEscapes) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
  }
  if (!allLetterEscapes) return 0;
  switch (c) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\v':
      return 'v';
  }
  return 0;
}

// A byte below 0x80 by its number: \x1b or \u001b.
void AppendByteEscape(std::string& out, unsigned char c, ControlEscape control) {
  out.append(control == ControlEscape::kHex ? "\\x" : "\\u00");
  AppendHex(out, c, 2);
}

// An ASCII character that kAlwaysPlain leaves to the style: by letter, by number, or as it is.
void AppendAscii(std::string& out, unsigned char c, const QuoteStyle& style) {
  if (char letter = LetterOf(c, style.allLetterEscapes)) {
    out.push_back('\\');
    out.push_back(letter);
    return;
  }
  const bool asItIs = c == '<' || c == '>' || c == '&'
                          ? !style.html
                          : c == 0x7F && style.control == ControlEscape::kUnicode;
  if (asItIs) {
    out.push_back(static_cast<char>(c));
  } else {
    AppendByteEscape(out, c, style.control);
  }
}

// A well-formed character beyond ASCII by its code point: \u2028, or \U000e0001 past U+FFFF.
void AppendRuneEscape(std::string& out, uint32_t cp) {
  if (cp > 0xFFFF) {
    out.append("\\U");
    AppendHex(out, cp, 8);
  } else {
    out.append("\\u");
    AppendHex(out, cp, 4);
  }
}

void AppendBadByte(std::string& out, unsigned char c, BadByte badByte) {
  if (badByte == BadByte::kReplacement) {
    out.append("\\ufffd");
  } else {
    out.append("\\x");
    AppendHex(out, c, 2);
  }
}

// The bytes HTML text takes as they are: printable ASCII but the characters that open markup or
// end an attribute, and tab, line feed and carriage return.
constexpr std::array<bool, 256> kHtmlPlain = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x7F; ++c) plain[c] = true;
  for (unsigned char c : {'"', '\'', '<', '>', '&'}) plain[c] = false;
  for (unsigned char c : {'\t', '\n', '\r'}) plain[c] = true;
  return plain;
}();

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

// The reference or replacement of one ASCII byte that kHtmlPlain does not take.
std::string_view HtmlEscapeOf(unsigned char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
  }
  return kReplacement;
}

}  // namespace

void AppendHtmlEscaped(std::string& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t plain = 0;  // where the run of text copied as it is began
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = bytes[i];
    if (kHtmlPlain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      uint32_t cp = 0;
      if (const size_t length = DecodeRune(text, i, cp); length != 0) {
        i += length;
        continue;
      }
    }
    out.append(text.data() + plain, i - plain);
    out.append(c >= 0x80 ? kReplacement : HtmlEscapeOf(c));
    ++i;
    plain = i;
  }
  out.append(text.data() + plain, text.size() - plain);
}

void AppendQuoted(std::string& out, std::string_view text, const QuoteStyle& style) {
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t plain = 0;  // where the run of text copied as it is began
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = bytes[i];
    if (kAlwaysPlain[c]) {
      ++i;
      continue;
    }
    uint32_t cp = c;
    size_t length = 1;
    if (c >= 0x80) {
      length = DecodeRune(text, i, cp);
      if (length != 0 && !EscapesRune(cp, style.runes)) {
        i += length;
        continue;
      }
    }
    out.append(text.data() + plain, i - plain);
    if (c < 0x80) {
      AppendAscii(out, c, style);
    } else if (length == 0) {
      AppendBadByte(out, c, style.badByte);  // a bad byte stands alone
      length = 1;
    } else {
      AppendRuneEscape(out, cp);
    }
    i += length;
    plain = i;
  }
  out.append(text.data() + plain, text.size() - plain);
  out.push_back('"');
}

}  // namespace kestrix::utf8
