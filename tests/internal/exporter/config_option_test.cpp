// The `config` option and the short alias of help, on the process-wide command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/exporter/config.hpp"
#include "pkg/flags/command_line.hpp"

namespace kestrix::exporter {
namespace {

using flags::Outcome;

Outcome Parse(std::vector<std::string> args) { return flags::CommandLine().Parse(args); }

TEST(ConfigOption, NamesTheConfigurationFileInEveryForm) {
  const struct {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{}, "/etc/orv-exporter/kestrix.yaml"},
      {{"--config=/a.yaml"}, "/a.yaml"},
      {{"--config", "/a.yaml"}, "/a.yaml"},
      {{"-c/a.yaml"}, "/a.yaml"},
      {{"-c=/a.yaml"}, "/a.yaml"},
      {{"-c", "/a.yaml"}, "/a.yaml"},
      {{"-c", ""}, ""},  // parse puts the default back, with a warning
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Parse(c.args).kind, Outcome::Kind::kOk) << c.want;
    EXPECT_EQ(ConfigFilePath(), c.want);
  }
  EXPECT_EQ(Parse({"-c"}), (Outcome{Outcome::Kind::kError, "expected argument for flag '-c'"}));
}

TEST(ConfigOption, ComesAfterTheBpftraceOptionsInHelpAndHelpHasItsAlias) {
  EXPECT_EQ(Parse({"-h"}).kind, Outcome::Kind::kHelp);
  const std::string help = flags::CommandLine().Help();
  const std::string want =
      "Flags:\n"
      "  -h, --help                                     Show context-sensitive help (also try "
      "--help-long and --help-man).\n"
      "      --bpftrace.path=\"/usr/bin/bpftrace\"        Path to bpftrace executable\n"
      "      --script.path=\"\"                           Path to bpftrace script\n"
      "      --var.defs=\"\"                              Variable definitions (comma-separated, "
      "e.g. \"http_latency:hist,error_count:counter\")\n"
      "      --insecure                                 Ignore server certificate if using "
      "https, Default: false.\n"
      "  -c, --config=\"/etc/orv-exporter/kestrix.yaml\"  Configuration file\n";
  EXPECT_TRUE(help.ends_with(want)) << help;
}

}  // namespace
}  // namespace kestrix::exporter
