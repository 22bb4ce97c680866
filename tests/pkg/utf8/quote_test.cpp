/*
 * Compares, byte for byte, what AppendQuoted and AppendHtmlEscaped add to a string with the text
 * expected of them. Each test walks a table of inputs, so a new rule is covered by adding a row.
 * The first table fixes one preset style, kJsonInHtml; the second varies the fields of QuoteStyle;
 * the third covers HTML text, which takes no style. Invalid UTF-8 appears in all three, since it
 * must be handled byte by byte without disturbing the characters around it.
 */
#include "pkg/utf8/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrix::utf8 {
namespace {

struct QuotedCase {
  const char* name;
  // Held as std::string because some inputs contain NUL: those rows pass the length, as a bare
  // literal would end at its first NUL.
  std::string text;
  std::string want;
};

TEST(QuoteTest, JsonStringsSafeInHtml) {
  const QuotedCase cases[] = {
      {"empty", "", R"("")"},
      {"double quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"line feed, carriage return and tab by letter", "\n\r\t", R"("\n\r\t")"},
      {"other controls as \\u00", std::string("\0\a\b\f\v\x1b\x1f", 7),
       R"("\u0000\u0007\u0008\u000c\u000b\u001b\u001f")"},
      {"delete as it is",
       "a\x7f"
       "b",
       "\"a\x7f"
       "b\""},
      {"HTML-significant characters as \\u00", "<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"space and printable ASCII as they are", " ~!#$%'()*+,-./:;=?@[]^_`{|}",
       R"(" ~!#$%'()*+,-./:;=?@[]^_`{|}")"},
      {"line and paragraph separators as \\u",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"other characters as they are", "h\xc3\xa9 \xc2\xa0\xe2\x80\x8b\xef\xbf\xbe\xf0\x9f\x90\x9d",
       "\"h\xc3\xa9 \xc2\xa0\xe2\x80\x8b\xef\xbf\xbe\xf0\x9f\x90\x9d\""},
      {"invalid byte as U+FFFD",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"truncated sequence a U+FFFD a byte", "\xe6\x97", R"("\ufffd\ufffd")"},
      {"four-byte sequence cut at the end", "ok\xf0\x9f\x90", R"("ok\ufffd\ufffd\ufffd")"},
      {"overlong form a U+FFFD a byte", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"encoded surrogate a U+FFFD a byte", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"bad byte between characters", "\xc3\xa9\x80\xc3\xa9", "\"\xc3\xa9\\ufffd\xc3\xa9\""},
  };
  for (const QuotedCase& c : cases) {
    std::string out;
    AppendQuoted(out, c.text, kJsonInHtml);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

// Each choice of a style on its own, against the plainest style (Go's syntax with only \n, \r
// and \t by letter, nothing beyond ASCII escaped).
TEST(QuoteTest, EachChoiceOfAStyle) {
  using CE = ControlEscape;
  using RE = RuneEscape;
  struct Case {
    const char* name;
    QuoteStyle style;
    std::string text;
    std::string want;
  };
  // A const object without an initializer compiles only while each member of QuoteStyle has a
  // default of its own.
  const QuoteStyle plain;
  const Case cases[] = {
      {"letters for \\n, \\r and \\t only", plain, "\a\b\f\v\n\r\t", R"("\x07\x08\x0c\x0b\n\r\t")"},
      {"every letter escape", {.allLetterEscapes = true}, "\a\b\f\v\n\r\t", R"("\a\b\f\v\n\r\t")"},
      {"controls and delete as hex", plain, std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"controls by code point, delete as it is",
       {.control = CE::kUnicode},
       std::string("\0\x1b\x7f", 3),
       "\"\\u0000\\u001b\x7f\""},
      {"HTML-significant characters as they are", plain, "<&>", R"("<&>")"},
      {"HTML-significant characters as hex", {.html = true}, "<&>", R"("\x3c\x26\x3e")"},
      {"HTML-significant characters by code point",
       {.control = CE::kUnicode, .html = true},
       "<&>",
       R"("\u003c\u0026\u003e")"},
      {"no character beyond ASCII escaped", plain, "\xe2\x80\xa8\xc2\xa0\xf3\xa0\x80\x81",
       "\"\xe2\x80\xa8\xc2\xa0\xf3\xa0\x80\x81\""},
      {"line separators escaped",
       {.runes = RE::kLineSeparators},
       "\xe2\x80\xa8\xe2\x80\xa9\xc2\xa0",
       "\"\\u2028\\u2029\xc2\xa0\""},
      {"unprintable characters escaped",
       {.runes = RE::kUnprintable},
       "\xe2\x80\xa8\xc2\xa0\xc3\xa9\xf3\xa0\x80\x81",
       "\"\\u2028\\u00a0\xc3\xa9\\U000e0001\""},
      {"bad bytes as hex", plain, "\xff\xe6\x97", R"("\xff\xe6\x97")"},
      {"bad bytes as U+FFFD",
       {.badByte = BadByte::kReplacement},
       "\xff\xe6\x97",
       R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    // Text already there shows that the call appends and neither clears nor escapes what it finds.
    std::string out = "kept ";
    AppendQuoted(out, c.text, c.style);
    EXPECT_EQ(out, "kept " + c.want) << c.name;
  }
}

TEST(QuoteTest, HtmlText) {
  // Nothing is put around the result, unlike the quoted forms. U+FFFD is expected as its own three
  // bytes, ef bf bd, so three bad bytes become nine.
  const QuotedCase cases[] = {
      {"empty", "", ""},
      {"markup as references", "<script>alert(1)</script>",
       "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"ampersand and both quotes", R"(a&b "c" 'd')", "a&amp;b &#34;c&#34; &#39;d&#39;"},
      {"a reference already written is escaped again", "&lt;", "&amp;lt;"},
      {"tab, line feed and carriage return as they are", "a\tb\nc\rd", "a\tb\nc\rd"},
      {"other controls and delete as U+FFFD", std::string("\0\x1b\x7f", 3),
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"backslash and printable ASCII as they are", R"(\ ~!#$%()*+,-./:;=?@[]^_`{|})",
       R"(\ ~!#$%()*+,-./:;=?@[]^_`{|})"},
      {"characters beyond ASCII as they are", "h\xc3\xa9 \xe2\x80\xa8\xf0\x9f\x90\x9d",
       "h\xc3\xa9 \xe2\x80\xa8\xf0\x9f\x90\x9d"},
      {"each bad byte as U+FFFD",
       "a\xff\xe6\x97"
       "b",
       "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
       "b"},
  };
  for (const QuotedCase& c : cases) {
    std::string out = "kept ";
    AppendHtmlEscaped(out, c.text);
    EXPECT_EQ(out, "kept " + c.want) << c.name;
  }
}

}  // namespace
}  // namespace kestrix::utf8
