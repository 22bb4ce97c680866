// The command-line steps of set-up: parse with its warnings, the whole program's help, and
// the override of the bpftrace settings by the command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/exporter/config.hpp"
#include "internal/server/command_line_guard.hpp"
#include "internal/server/server.hpp"
#include "pkg/flags/command_line.hpp"
#include "pkg/logger/logger_test_support.hpp"
#include "pkg/logger/text_format.hpp"
#include "pkg/prom/registry.hpp"

namespace kestrix::server {
namespace {

using logger::testing::LoggerGuard;
using testing::CommandLineGuard;

// Builds the expected line with the logger's own quoting, so these tests fix the level and the
// message but would not notice a change in how values are quoted. The line feed belongs to it
// because each captured call is one whole line.
std::string LogLine(std::string_view level, std::string_view message) {
  std::string line = fmt::format("level={} msg=", level);
  logger::AppendQuotedValue(line, message);
  return line + "\n";
}

// The order of the members matters. The server is built from the registry and the exit signal, so
// both come before it and outlive it, and the command-line guard is built first and destroyed
// last, enclosing everything the server does.
struct TestServer {
  CommandLineGuard commandLine;
  prom::Registry registry;
  ExitSignal exit;
  Server server{"kestrix", "1.0.0", registry, exit};
};

// Runs parse on the given arguments and returns what it logged.
std::vector<std::string> ParseWith(Server& server, std::vector<std::string> args) {
  LoggerGuard guard;
  auto writes = guard.CaptureInMemory();
  // parse takes no arguments of its own and works on those set here, so this has to come first.
  // The list starts with the first option, without a program name.
  flags::UseArguments(std::move(args));
  EXPECT_FALSE(server.parse());
  // The calls are copied out here, before the guard goes out of scope. A failed expectation above
  // does not stop the function, so the caller still gets what was logged.
  return writes->calls;
}

TEST(Parse, WithoutArgumentsUsesTheDefaultsSilently) {
  TestServer t;
  EXPECT_TRUE(ParseWith(t.server, {}).empty());
  EXPECT_EQ(exporter::ConfigFilePath(), "/etc/orv-exporter/kestrix.yaml");
}

// The option leads to a warning and no more: the setting stays false after parse, and the override
// test below shows that setupCmdArg does not take it over either.
TEST(Parse, WarnsOfInsecureModeAndChangesNothingElse) {
  TestServer t;
  EXPECT_EQ(ParseWith(t.server, {"--insecure"}),
            (std::vector<std::string>{LogLine(
                "warning", "Insecure mode enabled, this is not recommended for production use.")}));
  EXPECT_EQ(exporter::ConfigFilePath(), "/etc/orv-exporter/kestrix.yaml");
  EXPECT_FALSE(t.server.ExporterConfig.Insecure);
}

// An empty path can be given as a separate argument or after the equals sign. Both are replaced by
// the default, with one warning, so later steps never see an empty path from these spellings.
TEST(Parse, PutsTheDefaultBackForAnEmptyConfigurationPath) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-c", ""}, std::vector<std::string>{"--config="}}) {
    TestServer t;
    EXPECT_EQ(ParseWith(t.server, args),
              (std::vector<std::string>{LogLine(
                  "warning",
                  "Config file path is empty, using default: /etc/orv-exporter/kestrix.yaml")}));
    EXPECT_EQ(exporter::ConfigFilePath(), "/etc/orv-exporter/kestrix.yaml");
  }
}

// The value is attached to the short option without a space or an equals sign, and the path is
// taken over without a word in the log.
TEST(Parse, KeepsAGivenConfigurationPath) {
  TestServer t;
  EXPECT_TRUE(ParseWith(t.server, {"-c/tmp/k.yaml"}).empty());
  EXPECT_EQ(exporter::ConfigFilePath(), "/tmp/k.yaml");
}

// parse does not return here but ends the process, so the call runs in a child process whose
// standard error is matched. The pattern is anchored at both ends: nothing but this one line may
// be written there.
TEST(ParseDeathTest, ACommandLineErrorEndsTheProcessWithStatusOne) {
  TestServer t;
  flags::UseArguments({"--script.path=/a.bt", "--script.path=/b.bt"});
  EXPECT_EXIT((void)t.server.parse(), ::testing::ExitedWithCode(1),
              "^server_test: error: flag 'script.path' cannot be repeated, try --help\n$");
}

// Help is asked for after a valid option and still ends the run, with status 0. The pattern has no
// end anchor, because the list of options that follows is compared in full by the next test.
TEST(ParseDeathTest, HelpEndsTheProcessWithStatusZero) {
  TestServer t;
  flags::UseArguments({"--script.path=/x.bt", "-h"});
  EXPECT_EXIT((void)t.server.parse(), ::testing::ExitedWithCode(0),
              "^usage: server_test \\[<flags>\\]\n");
}

// The text is compared whole, so adding, renaming or reordering an option, or changing a default,
// has to be repeated here. Options registered by other parts of the program, such as the rate
// limit's, are listed as well.
TEST(CommandLine, HelpListsTheProgramsOptionsInTheirOrder) {
  EXPECT_EQ(
      flags::CommandLine().Help(),
      "usage: server_test [<flags>]\n"
      "\n"
      "Flags:\n"
      "  -h, --help                                     Show context-sensitive help (also try "
      "--help-long and --help-man).\n"
      "      --bpftrace.path=\"/usr/bin/bpftrace\"        Path to bpftrace executable\n"
      "      --script.path=\"\"                           Path to bpftrace script\n"
      "      --var.defs=\"\"                              Variable definitions (comma-separated, "
      "e.g. \"http_latency:hist,error_count:counter\")\n"
      "      --insecure                                 Ignore server certificate if using "
      "https, Default: false.\n"
      "  -c, --config=\"/etc/orv-exporter/kestrix.yaml\"  Configuration file\n"
      "      --rate_limit_interval=1s                   rate limit interval\n"
      "      --rate_limit_size=100                      rate limit size\n"
      "      --use_ratelimit                            use rate limit\n");
}

struct OverrideCase {
  const char* name;
  config::Settings file;  // as the configuration file left the settings
  std::vector<std::string> args;
  config::Settings want;
  // Only the lines between the first and the last one; the test adds those two itself from `file`
  // and `want`.
  std::vector<std::string> overrides;  // the override messages, in order
};

TEST(SetupCmdArg, LetsGivenValuesOverrideTheFileAndDefaultsFillItsGaps) {
  // For each setting a non-empty value on the command line wins, then the file's. bpftrace's
  // default comes last, and only if the option was not given at all: with no file, no arguments
  // end in /usr/bin/bpftrace, but "--bpftrace.path=" ends in an empty path. A default that fills a
  // gap is logged with the same override message as a given value.
  const OverrideCase cases[] = {
      {"no file, no arguments",
       {},
       {},
       {"/usr/bin/bpftrace", "", "", false},
       {"Using command-line parameter to override BpftracePath: /usr/bin/bpftrace"}},
      {"the file's bpftrace path beats the option's default",
       {"/opt/bpftrace", "/f.bt", "a:counter", true},
       {},
       {"/opt/bpftrace", "/f.bt", "a:counter", true},
       {}},
      {"a given path beats the file, even equal to the default",
       {"/opt/bpftrace", "", "", false},
       {"--bpftrace.path=/usr/bin/bpftrace"},
       {"/usr/bin/bpftrace", "", "", false},
       {"Using command-line parameter to override BpftracePath: /usr/bin/bpftrace"}},
      {"an explicitly empty path leaves the file's",
       {"/opt/bpftrace", "", "", false},
       {"--bpftrace.path="},
       {"/opt/bpftrace", "", "", false},
       {}},
      {"an explicitly empty path and no file leave it empty",
       {},
       {"--bpftrace.path="},
       {"", "", "", false},
       {}},
      {"script and definitions from the command line",
       {"/opt/bpftrace", "/f.bt", "a:counter", false},
       {"--script.path=/c.bt", "--var.defs=n:gauge"},
       {"/opt/bpftrace", "/c.bt", "n:gauge", false},
       {"Using command-line parameter to override ScriptPath: /c.bt",
        "Using command-line parameter to override VarDefs: n:gauge"}},
      {"empty script and definitions leave the file's",
       {"", "/f.bt", "a:counter", false},
       {"--script.path=", "--var.defs", ""},
       {"/usr/bin/bpftrace", "/f.bt", "a:counter", false},
       {"Using command-line parameter to override BpftracePath: /usr/bin/bpftrace"}},
      {"insecure comes from the file alone",
       {"/opt/bpftrace", "", "", false},
       {"--insecure"},
       {"/opt/bpftrace", "", "", false},
       {}},
  };
  for (const OverrideCase& c : cases) {
    TestServer t;
    std::vector<std::string> args = c.args;
    // The options are parsed directly rather than through the server's parse, and before the
    // capture starts, so that the captured lines come from setupCmdArg alone.
    ASSERT_EQ(flags::CommandLine().Parse(args).kind, flags::Outcome::Kind::kOk) << c.name;
    t.server.ExporterConfig = c.file;

    LoggerGuard guard;
    auto writes = guard.CaptureInMemory();
    t.server.setupCmdArg();

    const config::Settings& got = t.server.ExporterConfig;
    EXPECT_EQ(config::FormatSettings(got), config::FormatSettings(c.want)) << c.name;
    std::vector<std::string> want;
    // This line shows the settings as the file left them, so it is built from `file` and is
    // expected even when all of them are empty.
    want.push_back(LogLine(
        "info", fmt::format("Current config before command line override - BpftracePath: {}, "
                            "ScriptPath: {}, VarDefs: {}",
                            c.file.BpftracePath, c.file.ScriptPath, c.file.VarDefs)));
    for (const std::string& line : c.overrides) want.push_back(LogLine("info", line));
    want.push_back(
        LogLine("info", fmt::format("Final config - BpftracePath: {}, ScriptPath: {}, "
                                    "VarDefs: {}",
                                    c.want.BpftracePath, c.want.ScriptPath, c.want.VarDefs)));
    // Comparing the whole list also catches an override message that should not be there, as in
    // the row where the file's path beats the default.
    EXPECT_EQ(writes->calls, want) << c.name;
  }
}

}  // namespace
}  // namespace kestrix::server
