// The integer syntax of the command line: a decimal float, cut toward zero.
#include "pkg/flags/number.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kestrix::flags {
namespace {

// The cut drops the fraction instead of rounding down: "-2.5" becomes -2, not -3, and "-0.9"
// becomes 0. Leading zeros do not switch to octal, so "007" is 7.
TEST(ParseInteger, ReadsDecimalFloatsAndCutsTowardZero) {
  // 9223372036854774784 is 2^63 - 1024, the largest double below 2^63, so it passes through the
  // floating-point step unchanged. The minimum, -2^63, is also exactly a double.
  const struct {
    const char* text;
    int64_t want;
  } cases[] = {
      {"100", 100},
      {"2.9", 2},
      {"-2.5", -2},
      {"-0.9", 0},
      {"1e3", 1000},
      {"1E3", 1000},
      {"2.5e1", 25},
      {"+7", 7},
      {".5", 0},
      {"5.", 5},
      {"007", 7},
      {"1e-400", 0},  // underflows to zero, which is a number
      {"9223372036854774784", 9223372036854774784},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    errors::Result<int64_t> got = ParseInteger(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got.value(), c.want) << c.text;
  }
}

// Hexadecimal, "inf", "nan" and surrounding spaces are refused here, although the C library's
// strtod would take or skip some of them. A change of the underlying conversion has to keep these
// checks.
TEST(ParseInteger, RefusesWhatIsNotAFiniteDecimalNumber) {
  // Two different limits share the text "value out of range": 1e400 is too large for a double,
  // while 9223372036854775808 is a fine double but one more than int64_t can hold.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"0x10", "strconv.ParseFloat: parsing \"0x10\": invalid syntax"},
      {"", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"abc", "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"1,000", "strconv.ParseFloat: parsing \"1,000\": invalid syntax"},
      {" 1", "strconv.ParseFloat: parsing \" 1\": invalid syntax"},
      {"1 ", "strconv.ParseFloat: parsing \"1 \": invalid syntax"},
      {"+-1", "strconv.ParseFloat: parsing \"+-1\": invalid syntax"},
      {"inf", "strconv.ParseFloat: parsing \"inf\": invalid syntax"},
      {"nan", "strconv.ParseFloat: parsing \"nan\": invalid syntax"},
      {"1e", "strconv.ParseFloat: parsing \"1e\": invalid syntax"},
      {"1e400", "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"9223372036854775808",
       "strconv.ParseFloat: parsing \"9223372036854775808\": value out of range"},
  };
  for (const auto& c : cases) {
    errors::Result<int64_t> got = ParseInteger(c.text);
    // The error text may be read only once the result is known to have failed.
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace kestrix::flags
