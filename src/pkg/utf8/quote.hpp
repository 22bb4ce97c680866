// The quoting of text in double quotes with backslash escapes, for every reader that wants a
// text shown exactly or carried safely: error messages and log values (Go's syntax) and JSON
// strings. What differs between them is a QuoteStyle: which control characters have a letter
// escape, how the others are written, which characters beyond ASCII are escaped, what a byte
// that is not UTF-8 becomes, and whether the characters that mean something to HTML are escaped.
// Everything else (the quotes, \" and \\, \n, \r and \t, multi-byte characters copied as they
// are) is common to all.
//
//   std::string out = "message: ";
//   utf8::AppendQuoted(out, "a<\"b\"\n\xff", utf8::kJsonInHtml);
//   // out == "message: \"a\\u003c\\\"b\\\"\\n\\ufffd\""
//
// HTML, which has no backslash escapes, has an escaper of its own beside them (AppendHtmlEscaped):
//
//   utf8::AppendHtmlEscaped(out, "<script>\xff");   // "&lt;script&gt;\ufffd" (U+FFFD's bytes)
//
// Pure functions over the caller's buffer; safe from any thread on distinct ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrix::utf8 {

// How the control characters without a letter escape are written.
enum class ControlEscape : uint8_t {
  kHex,      // \x1b, and DEL as \x7f: Go's syntax
  kUnicode,  // \u001b, and DEL as it is: JSON's
};

// Which well-formed characters beyond ASCII are escaped, as \u2028 (\U000e0001 past U+FFFF).
enum class RuneEscape : uint8_t {
  kNone,
  kLineSeparators,  // U+2028 and U+2029, which end a line for JavaScript
  kUnprintable,     // controls, format characters, separators other than the space, private use
                    // and non-characters
};

// What each byte that is not part of well-formed UTF-8 becomes.
enum class BadByte : uint8_t {
  kHex,          // \xff: the bytes can be told apart
  kReplacement,  // \ufffd
};

struct QuoteStyle {
  // Whether \a, \b, \f and \v are written by letter too, as Go writes them; \n, \r and \t
  // always are.
  bool allLetterEscapes = false;
  ControlEscape control = ControlEscape::kHex;
  RuneEscape runes = RuneEscape::kNone;
  BadByte badByte = BadByte::kHex;
  // Whether <, > and & are escaped as control characters are (\u003c), so that the text is
  // safe inside HTML.
  bool html = false;
};

// A JSON string that is safe inside HTML and JavaScript too: \", \\, \n, \r and \t by letter,
// the other control characters, "<", ">" and "&" as \u003c, U+2028 and U+2029 as \u2028, each
// bad byte as \ufffd; DEL and every other character as they are.
inline constexpr QuoteStyle kJsonInHtml{.allLetterEscapes = false,
                                        .control = ControlEscape::kUnicode,
                                        .runes = RuneEscape::kLineSeparators,
                                        .badByte = BadByte::kReplacement,
                                        .html = true};

// Appends `text` to `out` in double quotes, escaped as `style` says. Runs of text that need no
// escape are copied at once; nothing is allocated but the room `out` grows by.
void AppendQuoted(std::string& out, std::string_view text, const QuoteStyle& style);

// Appends `text` to `out` as the text of an HTML element or an attribute value in quotes of
// either kind: "&", "<", ">", '"' and "'" as character references (&amp; &lt; &gt; &#34; &#39;),
// each byte that is not UTF-8 and each control character but tab, line feed and carriage return
// as U+FFFD (HTML cannot show them, and some end a document for a strict reader); every other
// character as it is. No quotes are added.
void AppendHtmlEscaped(std::string& out, std::string_view text);

}  // namespace kestrix::utf8
