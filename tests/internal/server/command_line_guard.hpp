// Puts the process-wide command line back into its state for a run without arguments at the
// end of a test, so that option values one test parsed (rate limiting on, another
// configuration file) do not reach the set-up steps of the next.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/flags/command_line.hpp"

namespace kestrix::server::testing {

class CommandLineGuard {
 public:
  CommandLineGuard() = default;
  ~CommandLineGuard() {
    flags::UseArguments({});
    std::vector<std::string> none;
    EXPECT_EQ(flags::CommandLine().Parse(none).kind, flags::Outcome::Kind::kOk);
  }
  CommandLineGuard(const CommandLineGuard&) = delete;
  CommandLineGuard& operator=(const CommandLineGuard&) = delete;
};

}  // namespace kestrix::server::testing
