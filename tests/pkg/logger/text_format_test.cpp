// The early text format: value quoting, the plain form and the coloured form.
#include "pkg/logger/text_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrix::logger {
namespace {

// One row of the quoting table. The name appears only in the failure message, and want is the
// complete output, including the surrounding quotes where the value gets them.
struct QuoteCase {
  std::string name;
  std::string value;
  std::string want;
};

// Each case starts from a fresh string because AppendQuotedValue appends to its argument. The
// cases fix two separate decisions: whether the value needs quotes at all, and how each character
// inside the quotes is written. One character outside the bare set is enough to quote the whole
// value, as in a=b, while an empty value gets no quotes.
TEST(TextFormatQuoting, Table) {
  const std::vector<QuoteCase> cases = {
      {"empty stays empty", "", ""},
      {"letters and digits bare", "abcXYZ0189", "abcXYZ0189"},
      {"every bare punctuation mark", "a-b.c_d/e@f^g+h", "a-b.c_d/e@f^g+h"},
      {"space quotes", "hello world", R"("hello world")"},
      {"equals sign quotes", "a=b", R"("a=b")"},
      {"colon quotes", "127.0.0.1:8080", R"("127.0.0.1:8080")"},
      {"comma quotes", "a,b", R"("a,b")"},
      {"double quote escaped", "say \"hi\"", R"("say \"hi\"")"},
      {"backslash escaped", "C:\\dir", R"("C:\\dir")"},
      {"named control escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"trailing newline escaped", "done\n", R"("done\n")"},
      {"other controls and delete as hex", std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {"nul byte as hex", std::string("a\0b", 3), R"("a\x00b")"},
      {"invalid UTF-8 byte as hex", "\xff", R"("\xff")"},
      {"truncated UTF-8 sequence byte by byte", "\xe6\x97", R"("\xe6\x97")"},
      {"overlong encoding as hex", "\xc0\xaf", R"("\xc0\xaf")"},
      {"printable non-ASCII stands for itself", "h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
      {"CJK stands for itself", "\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"no-break space as \\u", "\xc2\xa0", R"("\u00a0")"},
      {"zero-width space as \\u", "\xe2\x80\x8b", R"("\u200b")"},
      {"unprintable above U+FFFF as \\U", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"HTML-significant characters as they are", "<a&b>", R"("<a&b>")"},
      {"line and paragraph separators as \\u", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"C1 control, private use and non-character as \\u", "\xc2\x85\xee\x80\x80\xef\xbf\xbe",
       R"("\u0085\ue000\ufffe")"},
      {"replacement character stands for itself", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"four-byte character stands for itself", "\xf0\x9f\x90\x9d", "\"\xf0\x9f\x90\x9d\""},
      {"encoded surrogate byte by byte", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"four-byte sequence cut at the end", "ok\xf0\x9f\x90", R"("ok\xf0\x9f\x90")"},
      {"bad byte between characters", "\xc3\xa9\x80\xc3\xa9", "\"\xc3\xa9\\x80\xc3\xa9\""},
      {"a long run of plain text around an escape",
       std::string(100, 'a') + "\"" + std::string(100, 'b'),
       "\"" + std::string(100, 'a') + "\\\"" + std::string(100, 'b') + "\""},
  };
  for (const QuoteCase& c : cases) {
    std::string out;
    AppendQuotedValue(out, c.value);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

// Builds an entry without caller information. The current time is harmless here because neither
// expected form prints it. Both message and fields arrive as views, so callers keep the underlying
// data alive for as long as the entry is used; the tests below declare their vectors and strings
// before the case tables for that reason.
Entry MakeEntry(Level level, std::string_view message, std::span<const Field> fields = {}) {
  return Entry{.time = std::chrono::system_clock::now(),
               .level = level,
               .message = message,
               .fields = fields,
               .reportCaller = false,
               .caller = std::nullopt};
}

// The level comes first, then the message, then the fields in key order. Sorting goes by the key
// as given, before the prefix is added: fields.level stands between error and method, where
// "level" belongs, and not next to fields.msg.
TEST(TextFormatPlain, Lines) {
  const std::vector<Field> fields = {
      {"path", std::string("/healthz")},
      {"method", std::string("GET")},
      {"error", errors::Error("broken pipe")},
      {"msg", std::string("shadowed")},
      {"time", int64_t{42}},
      {"level", true},
      {"empty", std::string()},
  };
  struct Case {
    std::string name;
    Entry entry;
    std::string want;
  };
  // An empty message drops its key altogether, whereas an empty field keeps it and prints
  // "empty=". The line feed inside a message is escaped, so one entry stays on one line.
  const std::vector<Case> cases = {
      {"set-up announcement", MakeEntry(Level::kInfo, "Setting up logging..."),
       "level=info msg=\"Setting up logging...\"\n"},
      {"bare message", MakeEntry(Level::kDebug, "ready"), "level=debug msg=ready\n"},
      {"empty message has no msg key", MakeEntry(Level::kWarning, ""), "level=warning\n"},
      {"error level", MakeEntry(Level::kError, "x"), "level=error msg=x\n"},
      {"message newline escaped", MakeEntry(Level::kInfo, "line\n"),
       "level=info msg=\"line\\n\"\n"},
      {"fields sorted, reserved names prefixed, values quoted",
       MakeEntry(Level::kError, "Failed to encode healthz response", fields),
       "level=error msg=\"Failed to encode healthz response\" empty= error=\"broken pipe\" "
       "fields.level=true method=GET fields.msg=shadowed path=/healthz fields.time=42\n"},
  };
  for (const Case& c : cases) {
    TextFormatter plain(TextFormatter::Colour::kNever);
    EXPECT_EQ(plain.Format(c.entry), c.want) << c.name;
  }
}

// The level is cut to four letters and coloured, and the message is padded to 44 columns. A
// further space follows the padding even when there are no fields.
TEST(TextFormatColour, LevelsAndPadding) {
  struct Case {
    Level level;
    std::string head;
  };
  const std::vector<Case> cases = {
      {Level::kError, "\x1b[31mERRO\x1b[0m "},
      {Level::kWarning, "\x1b[33mWARN\x1b[0m "},
      {Level::kInfo, "\x1b[36mINFO\x1b[0m "},
      {Level::kDebug, "\x1b[37mDEBU\x1b[0m "},
  };
  for (const Case& c : cases) {
    TextFormatter colour(TextFormatter::Colour::kAlways);
    // "done" takes 4 columns, so 40 spaces fill it up to 44.
    EXPECT_EQ(colour.Format(MakeEntry(c.level, "done")),
              c.head + "done" + std::string(40, ' ') + " \n");
  }
}

TEST(TextFormatColour, MessageShapes) {
  const std::string info = "\x1b[36mINFO\x1b[0m ";
  const std::string longMessage(50, 'x');
  // Given in reverse order, so that the expected "a" before "b" can only come from sorting.
  const std::vector<Field> fields = {{"b", std::string("two words")}, {"a", int64_t{-1}}};
  struct Case {
    std::string name;
    Entry entry;
    std::string want;
  };
  // Padding is worked out after one trailing newline is removed: "done\n\n" becomes "done\n", 5
  // code points, and gets 39 spaces. The accented word is 6 bytes but also 5 code points, so it
  // gets 39 too. Fifty characters exceed the width and get none. Each field brings its own leading
  // space, which is why two spaces stand between the padded "m" and the first key.
  const std::vector<Case> cases = {
      {"one trailing newline removed", MakeEntry(Level::kInfo, "done\n"),
       info + "done" + std::string(40, ' ') + " \n"},
      {"only one newline removed", MakeEntry(Level::kInfo, "done\n\n"),
       info + "done\n" + std::string(39, ' ') + " \n"},
      {"long message not cut", MakeEntry(Level::kInfo, longMessage), info + longMessage + " \n"},
      {"padding counts code points", MakeEntry(Level::kInfo, "h\xc3\xa9llo"),
       info + "h\xc3\xa9llo" + std::string(39, ' ') + " \n"},
      {"fields coloured, sorted and quoted", MakeEntry(Level::kInfo, "m", fields),
       info + "m" + std::string(43, ' ') + " " + " \x1b[36ma\x1b[0m=-1" +
           " \x1b[36mb\x1b[0m=\"two words\"\n"},
  };
  for (const Case& c : cases) {
    TextFormatter colour(TextFormatter::Colour::kAlways);
    EXPECT_EQ(colour.Format(c.entry), c.want) << c.name;
  }
}

// The text is returned without quotes or escapes, so "a b" stays as it is here although the
// formatted lines above show such values quoted.
TEST(TextFormatFieldValueText, NaturalForms) {
  EXPECT_EQ(FieldValueText(std::string("a b")), "a b");
  EXPECT_EQ(FieldValueText(errors::Error("boom")), "boom");
  EXPECT_EQ(FieldValueText(int64_t{-7}), "-7");
  EXPECT_EQ(FieldValueText(int32_t{7}), "7");
  // The largest 64-bit unsigned value, which would come out as -1 if it passed through a signed
  // type of the same width.
  EXPECT_EQ(FieldValueText(uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(FieldValueText(true), "true");
  EXPECT_EQ(FieldValueText(1.5), "1.5");
}

}  // namespace
}  // namespace kestrix::logger
