// The process-wide parser and the process's own arguments.
#include "pkg/flags/command_line.hpp"

#include <errno.h>
#include <gtest/gtest.h>

namespace kestrix::flags {
namespace {

TEST(CommandLine, IsNamedAfterTheLastPathElementOfTheProgram) {
  EXPECT_EQ(CommandLine().Program(), program_invocation_short_name);
  EXPECT_EQ(&CommandLine(), &CommandLine());
}

TEST(ProcessArguments, AreTheKernelsRecordUntilOthersAreSet) {
  // The arguments this test program was started with, its name first.
  std::vector<std::string> argv = ::testing::internal::GetArgvs();
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(ProcessArguments(), std::vector<std::string>(argv.begin() + 1, argv.end()));

  UseArguments({"--config=/a.yaml", ""});
  EXPECT_EQ(ProcessArguments(), (std::vector<std::string>{"--config=/a.yaml", ""}));
  UseArguments({});
  EXPECT_TRUE(ProcessArguments().empty());
}

}  // namespace
}  // namespace kestrix::flags
