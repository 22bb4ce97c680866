/*
 * Checks how doubles are written as metric values: against a table of fixed texts, against
 * std::to_chars for whole numbers, and by reading the text back. AppendFloat adds to a string and
 * WriteFloat fills a caller's buffer; both have to give the same characters.
 */
#include "pkg/prom/float_format.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kestrix::prom {
namespace {

TEST(FloatFormatTest, WritesNumbersTheWayScrapersExpect) {
  struct Case {
    double value;
    const char* want;
  };
  // Exponents start at 1e6 and below 0.0001, and have at least two digits. Negative zero loses its
  // sign. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it is already ...992 before
  // it is written.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {0.5, "0.5"},
      {-1.5, "-1.5"},
      {42, "42"},
      {100000, "100000"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {16777216, "1.6777216e+07"},
      {1.5e21, "1.5e+21"},
      {1e100, "1e+100"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {123.456, "123.456"},
      {1.0 / 3, "0.3333333333333333"},
      {0.30000000000000004, "0.30000000000000004"},
      {12345.678, "12345.678"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9.007199254740992e+15"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
      {NAN, "NaN"},
  };
  for (const Case& c : cases) {
    // The leading x shows that the number is appended and existing text is kept.
    std::string out = "x";
    AppendFloat(out, c.value);
    EXPECT_EQ(out, std::string("x") + c.want) << c.want;
  }
}

// Integers below 2^53 take a path of their own; it must write what the general conversion
// writes: the plain digits up to 999999, else the shortest digits in exponent notation.
TEST(FloatFormatTest, IntegersAsTheGeneralConversionWritesThem) {
  // Both sides of the 1e6 switch, numbers with trailing zeros to strip, and 2^53 - 1, the last
  // value below the bound.
  std::vector<double> values = {1e6 - 1,
                                1e6,
                                1e6 + 1,
                                1e7,
                                12000000,
                                1e15,
                                1e15 + 1,
                                9007199254740991.0,
                                4503599627370497.0,
                                123456789012345.0};
  // Runs 1, 10, 37, 118 and on through every length; below 2^53 each converts to double exactly.
  for (uint64_t v = 1; v < (uint64_t{1} << 53); v = v * 3 + 7) {
    values.push_back(static_cast<double>(v));
  }
  for (double v : values) {
    for (double value : {v, -v}) {
      char expected[64];
      char* end = expected;
      if (std::fabs(value) < 1e6) {
        end = std::to_chars(expected, expected + sizeof expected, static_cast<int64_t>(value)).ptr;
      } else {
        // Without a precision, to_chars writes the fewest digits that read back as the same
        // number.
        end = std::to_chars(expected, expected + sizeof expected, value,
                            std::chars_format::scientific)
                  .ptr;
      }
      std::string out;
      AppendFloat(out, value);
      EXPECT_EQ(out, std::string(expected, end)) << static_cast<int64_t>(value);
      // WriteFloat returns the length and the string is built from it, so no terminating zero is
      // needed.
      char buf[kMaxFloatChars];
      EXPECT_EQ(std::string(buf, WriteFloat(buf, value)), out);
    }
  }
}

TEST(FloatFormatTest, ReadsBackAsTheSameNumber) {
  for (double v : {0.1, 2.0 / 3, 1e-5, 123456.789, 6.02214076e23, 1e-300, 299792458.0}) {
    std::string out;
    AppendFloat(out, v);
    // Exact comparison on purpose: the digits written must identify the double without any loss.
    EXPECT_EQ(std::stod(out), v) << out;
  }
}

}  // namespace
}  // namespace kestrix::prom
