// The duration syntax shared by the command line and the configuration file.
#include "pkg/flags/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kestrix::flags {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

struct Accepted {
  const char* text;
  nanoseconds want;
};

// The parts of a sequence add up and one leading sign covers them all. Zero alone is the one
// number that needs no unit.
TEST(ParseDuration, AcceptsSignedSequencesOfNumbersWithUnits) {
  // The last two rows are the exact limits of a 64-bit count of nanoseconds. The negative side
  // reaches one nanosecond further, so a parser that read the magnitude as a signed positive
  // number before negating it would lose the final row.
  const Accepted cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"1s", 1s},
      {"250ms", 250ms},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"168h", 168h},
      {"-1.5s", -1500ms},
      {"+2m", 2min},
      {"1ns", 1ns},
      {"3us", 3us},
      {"3\xC2\xB5s", 3us},  // micro sign
      {"3\xCE\xBCs", 3us},  // Greek mu
      {".5s", 500ms},
      {"1.s", 1s},
      {"0s", 0ns},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"1.0000000001s", 1s},  // below a nanosecond is dropped
      {"0.000000001s", 1ns},
      {"2562047h47m16.854775807s", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-2562047h47m16.854775808s", nanoseconds(std::numeric_limits<int64_t>::min())},
  };
  for (const Accepted& c : cases) {
    errors::Result<nanoseconds> got = ParseDuration(c.text);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got.value(), c.want) << c.text;
  }
}

struct Refused {
  const char* text;
  const char* error;
};

// A unit runs up to the next digit or dot, which decides the text quoted: "1e3s" reports the unit
// "e", and "1 s" reports " s" with its space. A text that does not start with a number after its
// optional sign is invalid as a whole.
TEST(ParseDuration, RefusesOtherTextsQuotingThem) {
  // The row 2562047h47m16.854775808s is one nanosecond above the maximum. The same digits are
  // accepted with a minus sign in the test above.
  const Refused cases[] = {
      {"10", "time: missing unit in duration \"10\""},
      {"1s5", "time: missing unit in duration \"1s5\""},
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {" 1s", "time: invalid duration \" 1s\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"--1s", "time: invalid duration \"--1s\""},
      {"1e3s", "time: unknown unit \"e\" in duration \"1e3s\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
      {"9999999999999999999ns", "time: invalid duration \"9999999999999999999ns\""},
  };
  for (const Refused& c : cases) {
    errors::Result<nanoseconds> got = ParseDuration(c.text);
    // Stops before error() would be read from a result that holds a value.
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace kestrix::flags
