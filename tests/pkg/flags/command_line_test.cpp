// The process-wide parser and the process's own arguments.
#include "pkg/flags/command_line.hpp"

#include <errno.h>
#include <gtest/gtest.h>

namespace kestrix::flags {
namespace {

TEST(CommandLine, IsNamedAfterTheLastPathElementOfTheProgram) {
  EXPECT_EQ(CommandLine().Program(), program_invocation_short_name);
  // Comparing addresses shows that both calls give the same object, so options registered through
  // one call are there for the next.
  EXPECT_EQ(&CommandLine(), &CommandLine());
}

TEST(ProcessArguments, AreWhatTheEntryHandedIn) {
  EXPECT_TRUE(ProcessArguments().empty());
  UseArguments({"--config=/a.yaml", ""});
  EXPECT_EQ(ProcessArguments(), (std::vector<std::string>{"--config=/a.yaml", ""}));
  // An empty list replaces the earlier arguments, which also restores the empty state checked at
  // the start.
  UseArguments({});
  EXPECT_TRUE(ProcessArguments().empty());
}

}  // namespace
}  // namespace kestrix::flags
