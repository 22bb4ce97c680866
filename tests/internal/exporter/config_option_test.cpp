// The `config` option and the short alias of help.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/exporter/config.hpp"
#include "pkg/flags/parser.hpp"

namespace kestrix::exporter {
namespace {

using flags::Outcome;

// A parser that holds only this package's options.
struct ConfigOptions {
  ConfigOptions() { AddOptions(parser, options); }
  Outcome Parse(std::vector<std::string> args) { return parser.Parse(args); }
  flags::Parser parser{"kestrix"};
  Options options;
};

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
    ConfigOptions command;
    ASSERT_EQ(command.Parse(c.args).kind, Outcome::Kind::kOk) << c.want;
    EXPECT_EQ(command.options.configPath, c.want);
  }
  EXPECT_EQ(ConfigOptions().Parse({"-c"}),
            (Outcome{Outcome::Kind::kError, "expected argument for flag '-c'"}));
}

TEST(ConfigOption, HelpHasItsShortAlias) {
  EXPECT_EQ(ConfigOptions().Parse({"-h"}).kind, Outcome::Kind::kHelp);
}

}  // namespace
}  // namespace kestrix::exporter
