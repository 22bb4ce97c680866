// The plain line logger: "YYYY/MM/DD HH:MM:SS message\n" on standard error, one line each.
#include "pkg/logger/plain.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "pkg/logger/logger_test_support.hpp"

namespace kestrix::logger {
namespace {

// Each message goes through Plainf with standard error captured. A trailing line feed is not
// doubled, an empty message still leaves the space after the time, and surrounding spaces are
// kept.
TEST(PlainLine, LineShape) {
  struct Case {
    std::string message;
    std::string body;  // what follows the date and time on the one line
  };
  const std::vector<Case> cases = {
      {"starting `bpftrace -f json x.bt`...", "starting `bpftrace -f json x.bt`..."},
      {"ends with a line feed\n", "ends with a line feed"},
      {"", ""},
      {"  spaced  ", "  spaced  "},
  };
  // The dot does not match a line feed and regex_match must consume the whole text, so a second
  // line fails. Group 7 is the message body.
  const std::regex shape(R"((\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) (.*)\n)");
  for (const Case& c : cases) {
    testing::FdCapture capture(STDERR_FILENO);
    Plainf("{}", c.message);
    std::string text = capture.Finish();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, shape)) << "\"" << text << "\"";
    EXPECT_EQ(m[7].str(), c.body);
    EXPECT_LE(std::stoi(m[2].str()), 12);
    EXPECT_LE(std::stoi(m[3].str()), 31);
    EXPECT_LE(std::stoi(m[4].str()), 23);
    EXPECT_LE(std::stoi(m[5].str()), 59);
    // 60 allows for a leap second.
    EXPECT_LE(std::stoi(m[6].str()), 60);
  }
}

// Threshold and output are both set so that a levelled entry would be dropped or kept in memory;
// Plainf must still print and leave the record empty.
TEST(PlainLine, UnaffectedByTheLevelledLogger) {
  testing::LoggerGuard guard;
  auto writes = guard.CaptureInMemory();
  Default().SetLevel(Level::kError);

  testing::FdCapture capture(STDERR_FILENO);
  Plainf("value {} of {}", 3, "x");
  std::string text = capture.Finish();
  EXPECT_TRUE(
      std::regex_match(text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d value 3 of x\n)")))
      << text;
  EXPECT_TRUE(writes->calls.empty());
}

TEST(PlainLine, LocalTime) {
  // Five hours west of UTC: the date and hour printed are those of the local zone.
  testing::TimeZoneGuard tz("EST5");
  // The clock may tick during the call, so the text may match the second read before it or the one
  // after.
  time_t before = std::time(nullptr);
  testing::FdCapture capture(STDERR_FILENO);
  Plainf("x");
  std::string text = capture.Finish();
  time_t after = std::time(nullptr);
  auto expected = [](time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S x\n", &tm);
    return std::string(buf);
  };
  EXPECT_TRUE(text == expected(before) || text == expected(after)) << text;
}

}  // namespace
}  // namespace kestrix::logger
