// The log line format: template substitution, the caller part, fields by kind and the time.
#include "formatter/formatter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/logger/logger_test_support.hpp"

namespace kestrix::formatter {
namespace {

using namespace std::chrono;
using logger::Caller;
using logger::Entry;
using logger::Field;
using logger::Level;
using logger::TimePoint;
using logger::testing::TimeZoneGuard;

// 2024-05-06 04:34:56 UTC, that is 12:34:56 eight hours east of UTC.
TimePoint At(nanoseconds sub = nanoseconds(0)) {
  // The sub-second part is added last as nanoseconds, so At(milliseconds(500)) is 04:34:56.5 UTC
  // and At() falls on a whole second.
  return TimePoint(sys_days(year(2024) / May / 6) + hours(4) + minutes(34) + seconds(56) + sub);
}

// Message and fields come in as views. The tables pass string literals and vectors declared before
// them, so the viewed data outlives the entries; a temporary vector of fields would not give that
// guarantee.
Entry MakeEntry(Level level, std::string_view message, std::span<const Field> fields = {},
                bool caller = true) {
  // The half second is deliberate: it makes the default time end in ".5", which the expected lines
  // below rely on.
  Entry e{.time = At(milliseconds(500)),
          .level = level,
          .message = message,
          .fields = fields,
          .reportCaller = caller,
          .caller = std::nullopt};
  // With caller false, both the flag and the caller itself are unset; cases that need only one of
  // the two change the entry afterwards.
  if (caller) e.caller = Caller{"FILE", 120};
  return e;
}

TEST(FormatRFC3339Nano, Table) {
  struct Case {
    const char* tz;
    TimePoint time;
    std::string want;
  };
  // The fraction loses its trailing zeros but keeps its leading ones: 120000000 ns gives ".12", 1
  // ns gives ".000000001", and zero drops the point too. The time before 1970 checks rounding
  // down: -500 ms is second -1 plus .5, hence 23:59:59.5. POSIX zone strings count west of UTC as
  // positive, so XST-8 prints +08:00 and EST5 prints -05:00, which moves 04:34 back to 23:34 the
  // day before.
  const std::vector<Case> cases = {
      {"UTC0", At(), "2024-05-06T04:34:56Z"},
      {"UTC0", At(milliseconds(500)), "2024-05-06T04:34:56.5Z"},
      {"UTC0", At(nanoseconds(123456789)), "2024-05-06T04:34:56.123456789Z"},
      {"UTC0", At(nanoseconds(120000000)), "2024-05-06T04:34:56.12Z"},
      {"UTC0", At(nanoseconds(1)), "2024-05-06T04:34:56.000000001Z"},
      {"UTC0", At(nanoseconds(100)), "2024-05-06T04:34:56.0000001Z"},
      {"UTC0", TimePoint(milliseconds(-500)), "1969-12-31T23:59:59.5Z"},
      {"XST-8", At(milliseconds(500)), "2024-05-06T12:34:56.5+08:00"},
      {"XST-8", At(), "2024-05-06T12:34:56+08:00"},
      {"EST5", At(milliseconds(250)), "2024-05-05T23:34:56.25-05:00"},
      {"IST-5:30", At(), "2024-05-06T10:04:56+05:30"},
      {"NST3:30", At(), "2024-05-06T01:04:56-03:30"},
      {"GMT0BST,M3.5.0/1,M10.5.0", At(), "2024-05-06T05:34:56+01:00"},  // summer time
  };
  for (const Case& c : cases) {
    // The zone must be set before formatting, since the same instant reads differently in each
    // zone.
    TimeZoneGuard tz(c.tz);
    EXPECT_EQ(FormatRFC3339Nano(c.time), c.want) << c.tz;
  }
}

TEST(Formatter, DefaultTemplateLines) {
  TimeZoneGuard tz("XST-8");
  const std::vector<Field> request = {
      {"method", std::string("GET")},
      {"path", std::string("/healthz")},
      {"error", errors::Error("broken pipe")},
  };
  // None of these kinds may reach the line: an error, a double, an unsigned 64-bit integer, a
  // 32-bit integer and an empty value. An int64_t, by contrast, is shown.
  const std::vector<Field> hidden = {
      {"error", errors::Error("e")}, {"ratio", 0.5}, {"count", uint64_t{7}}, {"small", int32_t{3}},
      {"nothing", std::monostate{}},
  };
  // Strings go in without quoting or escaping, even with spaces, "=" or quotes inside. Time fields
  // use a layout of their own, with a numeric offset and zone name, unlike the line's own time.
  const std::vector<Field> shown = {
      {"text", std::string("two words a=b \"q\"")},
      {"yes", true},
      {"no", false},
      {"n", int64_t{-42}},
      {"max", int64_t{9223372036854775807}},
      {"at", At(milliseconds(500))},
      {"whole", At()},
  };
  // Each field replaces the first %extends% with "key=value " and a new %extends%. After a the
  // text is "a=x%extends%y %extends% m"; b then lands inside a's value, giving "a=xb=2 %extends%y
  // %extends% m", and the final removal takes the first one left.
  const std::vector<Field> placeholderValue = {{"a", std::string("x%extends%y")},
                                               {"b", std::string("2")}};
  // With no further field, the final removal hits the placeholder inside the value: "a=x%extends%y
  // %extends% m" becomes "a=xy %extends% m".
  const std::vector<Field> placeholderLast = {{"a", std::string("x%extends%y")}};
  const std::string time = "2024-05-06T12:34:56.5+08:00";

  struct Case {
    std::string name;
    Entry entry;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no fields: two spaces before the message",
       MakeEntry(Level::kInfo, "Setup completed successfully"),
       "[INFO] " + time + "  [FILE:120]:  Setup completed successfully\n"},
      {"text fields shown, the error skipped",
       MakeEntry(Level::kError, "Failed to encode healthz response", request),
       "[ERROR] " + time +
           "  [FILE:120]: method=GET path=/healthz  Failed to encode healthz "
           "response\n"},
      {"skipped kinds leave a line without fields", MakeEntry(Level::kWarning, "m", hidden),
       "[WARNING] " + time + "  [FILE:120]:  m\n"},
      {"every shown kind, verbatim", MakeEntry(Level::kDebug, "m", shown),
       "[DEBUG] " + time +
           "  [FILE:120]: text=two words a=b \"q\" yes=true no=false n=-42 "
           "max=9223372036854775807 at=2024-05-06 12:34:56.5 +0800 XST "
           "whole=2024-05-06 12:34:56 +0800 XST  m\n"},
      {"caller reporting off removes the caller part", MakeEntry(Level::kInfo, "m", {}, false),
       "[INFO] " + time + "  :  m\n"},
      {"caller reporting on without a caller removes it too",
       [] {
         // The caller part needs both the flag and a caller; this entry keeps the flag and drops
         // the caller, and the next lambda does the reverse.
         Entry e = MakeEntry(Level::kInfo, "m");
         e.caller.reset();
         return e;
       }(),
       "[INFO] " + time + "  :  m\n"},
      {"a caller without caller reporting is not shown",
       [] {
         Entry e = MakeEntry(Level::kInfo, "m");
         e.reportCaller = false;
         return e;
       }(),
       "[INFO] " + time + "  :  m\n"},
      {"trailing newline gives an empty line", MakeEntry(Level::kInfo, "done\n"),
       "[INFO] " + time + "  [FILE:120]:  done\n\n"},
      {"newlines inside spread over lines", MakeEntry(Level::kInfo, "one\ntwo\n\tthree"),
       "[INFO] " + time + "  [FILE:120]:  one\ntwo\n\tthree\n"},
      {"placeholder texts in the message are kept",
       MakeEntry(Level::kInfo, "%levelname% %time% %extends% [%filename%:%lineno%] %message%"),
       "[INFO] " + time +
           "  [FILE:120]:  %levelname% %time% %extends% [%filename%:%lineno%] "
           "%message%\n"},
      {"placeholder texts kept without caller too",
       MakeEntry(Level::kInfo, "[%filename%:%lineno%] %extends%", {}, false),
       "[INFO] " + time + "  :  [%filename%:%lineno%] %extends%\n"},
      {"a value holding %extends% receives the next field",
       MakeEntry(Level::kInfo, "m", placeholderValue),
       "[INFO] " + time + "  [FILE:120]: a=xb=2 y %extends% m\n"},
      {"a value holding %extends% takes the final removal",
       MakeEntry(Level::kInfo, "m", placeholderLast),
       "[INFO] " + time + "  [FILE:120]: a=xy %extends% m\n"},
      {"a level without a name", MakeEntry(static_cast<Level>(9), "m"),
       "[UNKNOWN] " + time + "  [FILE:120]:  m\n"},
  };
  for (const Case& c : cases) {
    // A new formatter for each case keeps the cases independent and uses the default template.
    Formatter f;
    EXPECT_EQ(f.Format(c.entry), c.want) << c.name;
  }
}

TEST(Formatter, WholeSecondInUTC) {
  TimeZoneGuard tz("UTC0");
  Entry e = MakeEntry(Level::kInfo, "m");
  // Replaces the half second set by MakeEntry, so that the default line is also checked without a
  // fraction.
  e.time = At();
  EXPECT_EQ(Formatter{}.Format(e), "[INFO] 2024-05-06T04:34:56Z  [FILE:120]:  m\n");
}

// No expected line but the static one ends in a line feed: the newline belongs to the template and
// is not added by Format.
TEST(Formatter, CustomFormatsAndSubstitutionOrder) {
  TimeZoneGuard tz("XST-8");
  struct Case {
    std::string name;
    std::string logFormat;
    std::string timestampFormat;
    Entry entry;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"strftime layout", "%time% %levelname% %message%", "%Y/%m/%d %H:%M:%S %z",
       MakeEntry(Level::kInfo, "m"), "2024/05/06 12:34:56 +0800 INFO m"},
      {"strftime with %p", "<%time%>", "%p%p", MakeEntry(Level::kInfo, "m"), "<PMPM>"},
      // The message goes in before the level name, so a message in front of the level
      // placeholder takes the level name itself.
      {"message before level name", "%message% [%levelname%]", "",
       MakeEntry(Level::kError, "%levelname%"), "ERROR [%levelname%]"},
      // The time goes in first, so the message's %time% stays.
      {"time before message", "%message% %time%", "%H", MakeEntry(Level::kError, "%time%"),
       "%time% 12"},
      // The line number goes in before the file name.
      {"line number before file name", "%filename% %lineno%", "",
       [] {
         // The file name itself holds a placeholder. The line number turns "%filename% %lineno%"
         // into "%filename% 7" before the name goes in; the other order would give "a7b %lineno%".
         Entry e = MakeEntry(Level::kInfo, "m");
         e.caller = Caller{"a%lineno%b", 7};
         return e;
       }(),
       "a%lineno%b 7"},
      {"only the first occurrence of each", "%levelname% %levelname% %extends%%extends%", "",
       MakeEntry(Level::kInfo, "m"), "INFO %levelname% %extends%"},
      {"template without placeholders", "static\n", "", MakeEntry(Level::kInfo, "m"), "static\n"},
  };
  for (const Case& c : cases) {
    Formatter f;
    f.LogFormat = c.logFormat;
    f.TimestampFormat = c.timestampFormat;
    EXPECT_EQ(f.Format(c.entry), c.want) << c.name;
  }
}

TEST(Formatter, WorksThroughTheEntryFormatterInterface) {
  TimeZoneGuard tz("UTC0");
  // Ownership is held through the base type, so both the call and the destruction go through the
  // interface, which therefore needs a virtual destructor.
  std::unique_ptr<logger::EntryFormatter> f = std::make_unique<Formatter>();
  EXPECT_EQ(f->Format(MakeEntry(Level::kWarning, "x", {}, false)),
            "[WARNING] 2024-05-06T04:34:56.5Z  :  x\n");
}

}  // namespace
}  // namespace kestrix::formatter
