// The command line as a user meets it: help, and an error, with their exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "e2e/harness.hpp"

namespace kestrix::e2e {
namespace {

// Help is asked for beside another flag and wins over it: the run ends with status 0, the text
// goes to standard error and standard output stays empty.
TEST(CommandLine, HelpGoesToStandardErrorAndExitsZero) {
  TempDir dir;
  KestrixProcess kestrix({"--script.path=/x.bt", "--help"}, dir.path());
  std::optional<int> status = kestrix.WaitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  std::string err = kestrix.Stderr();
  EXPECT_TRUE(err.find("usage: kestrix [<flags>]\n\nFlags:\n") != std::string::npos) << err;
  EXPECT_NE(err.find("--config=\"/etc/orv-exporter/kestrix.yaml\""), std::string::npos) << err;
  EXPECT_EQ(kestrix.Stdout(), "");
}

TEST(CommandLine, AnErrorIsOneLineAndExitsOne) {
  TempDir dir;
  KestrixProcess kestrix({"--colour"}, dir.path());
  std::optional<int> status = kestrix.WaitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  std::string err = kestrix.Stderr();
  // The newline is part of the match, so nothing may follow the hint on its line.
  EXPECT_NE(err.find("kestrix: error: unknown long flag '--colour', try --help\n"),
            std::string::npos)
      << err;
  // A flag kestrix does not know must end the run before it reports loading a configuration file.
  EXPECT_EQ(err.find("Loading configuration file"), std::string::npos) << err;
}

}  // namespace
}  // namespace kestrix::e2e
