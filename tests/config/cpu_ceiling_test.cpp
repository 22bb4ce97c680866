// The reading of a CPU ceiling: a decimal share of one CPU in percent, above 0 and within what
// the host's CPUs can take, and every other text refused with what is expected.
#include "config/cpu_ceiling.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestrix::config {
namespace {

TEST(ParseCpuCeiling, SharesOfOneCpu) {
  const struct {
    const char* text;
    double share;
  } cases[] = {
      {"2%", 0.02}, {"0.5%", 0.005}, {"100%", 1.0}, {"150%", 1.5}, {"400%", 4.0}, {"07%", 0.07},
  };
  for (const auto& c : cases) {
    errors::Result<CpuCeiling> ceiling = ParseCpuCeiling(c.text, 4);
    ASSERT_TRUE(ceiling.ok()) << c.text << ": " << ceiling.error().message();
    EXPECT_DOUBLE_EQ(ceiling.value().share, c.share) << c.text;
    EXPECT_EQ(ceiling.value().written, c.text);
  }
}

TEST(ParseCpuCeiling, TextsThatAreNoShare) {
  const std::string expected = "expected a share of one CPU such as 2% or 0.5%, not ";
  const struct {
    const char* text;
    std::string error;
  } cases[] = {
      {"2", expected + "\"2\""},
      {"0.02", expected + "\"0.02\""},
      {"%", expected + "\"%\""},
      {"", expected + "\"\""},
      {"-1%", expected + "\"-1%\""},
      {"+1%", expected + "\"+1%\""},
      {"2 %", expected + "\"2 %\""},
      {" 2%", expected + "\" 2%\""},
      {"2%%", expected + "\"2%%\""},
      {".5%", expected + "\".5%\""},
      {"5.%", expected + "\"5.%\""},
      {"1e1%", expected + "\"1e1%\""},
      {"1.2.3%", expected + "\"1.2.3%\""},
      {"two%", expected + "\"two%\""},
      {"0%", "must be above 0%, not \"0%\""},
      {"0.000%", "must be above 0%, not \"0.000%\""},
      {"401%", "must be at most 400% (100% for each of the host's 4 CPUs), not \"401%\""},
  };
  for (const auto& c : cases) {
    errors::Result<CpuCeiling> ceiling = ParseCpuCeiling(c.text, 4);
    ASSERT_FALSE(ceiling.ok()) << c.text;
    EXPECT_EQ(ceiling.error().message(), c.error) << c.text;
  }
  // A host whose CPUs cannot be told has one.
  EXPECT_FALSE(ParseCpuCeiling("101%", 0).ok());
  EXPECT_TRUE(ParseCpuCeiling("100%", 0).ok());
}

}  // namespace
}  // namespace kestrix::config
