/*
 * Checks how Quote puts text between double quotes, through one table of inputs and exact results.
 * Quotes and backslashes get a backslash, line feed, tab and carriage return their letters, and
 * other control bytes a two-digit hex escape. Valid UTF-8 passes through unchanged, while bytes
 * that do not form a valid character are escaped one at a time.
 */
#include "pkg/prom/names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrix::prom {
namespace {

TEST(QuoteTest, ShowsTextExactlyInQuotes) {
  struct Case {
    const char* name;
    // A std::string because the nul case is given with its length of 3; a C string would end at
    // its first byte.
    std::string text;
    std::string want;
  };
  // The literal "a\xff" is split from "b" because a hex escape takes in every hex digit after it,
  // and b is one.
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain name", "bpftrace_tcp_hits", R"("bpftrace_tcp_hits")"},
      {"double quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"line feed, tab and carriage return by letter", "\n\t\r", R"("\n\t\r")"},
      {"the other letter escapes as hex", "\a\b\f\v", R"("\x07\x08\x0c\x0b")"},
      {"nul, unit separator and delete as hex", std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"HTML-significant characters as they are", "<a&b>", R"("<a&b>")"},
      {"space and printable ASCII as they are", " ~!#$%'()*+,-./:;=?@[]^_`{|}",
       R"(" ~!#$%'()*+,-./:;=?@[]^_`{|}")"},
      {"multi-byte characters as they are", "h\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x90\x9d",
       "\"h\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x90\x9d\""},
      {"unprintable characters as they are", "\xc2\xa0\xe2\x80\xa8\xe2\x80\xa9\xef\xbf\xbe",
       "\"\xc2\xa0\xe2\x80\xa8\xe2\x80\xa9\xef\xbf\xbe\""},
      {"invalid byte as hex",
       "a\xff"
       "b",
       R"("a\xffb")"},
      {"truncated sequence byte by byte", "\xe6\x97", R"("\xe6\x97")"},
      {"four-byte sequence cut at the end", "ok\xf0\x9f\x90", R"("ok\xf0\x9f\x90")"},
      {"overlong form byte by byte", "\xc0\xaf", R"("\xc0\xaf")"},
      {"encoded surrogate byte by byte", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"past the last plane byte by byte", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"bad byte between characters", "\xc3\xa9\x80\xc3\xa9", "\"\xc3\xa9\\x80\xc3\xa9\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.text), c.want) << c.name;
}

}  // namespace
}  // namespace kestrix::prom
