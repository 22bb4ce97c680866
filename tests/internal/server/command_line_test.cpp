// The command-line steps of set-up: parsing with its warnings, the whole program's option table
// and its help, what the file's bpftrace settings were and how the command line overrides them.
#include "internal/server/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/server/options.hpp"
#include "pkg/logger/logger_test_support.hpp"
#include "pkg/logger/text_format.hpp"
#include "support/program_help.hpp"

namespace kestrix::server {
namespace {

using logger::testing::LoggerGuard;

// Builds the text one log call is expected to write, newline included. The message is quoted by
// the logger's own AppendQuotedValue, so an expected line follows the same escaping rules as a
// real one.
std::string LogLine(std::string_view level, std::string_view message) {
  std::string line = fmt::format("level={} msg=", level);
  logger::AppendQuotedValue(line, message);
  return line + "\n";
}

// The program's option table and its parser.
struct OptionTable {
  // AddOptions ties the parser to the options member beside it: a later Parse leaves its values in
  // `options` of the same table. Both members are already constructed when this body runs. Tests
  // take a new table for each case, so a value one case parsed cannot show up in the next.
  OptionTable() { AddOptions(parser, options); }
  Options options;
  flags::Parser parser{"kestrix"};
};

// Runs the parse step on the given arguments and returns what it logged.
std::vector<std::string> ParseWith(OptionTable& table, std::vector<std::string> args) {
  LoggerGuard guard;
  // The capture has to start before the parse, or its warnings would miss the returned list. The
  // status ParseCommandLine returns is dropped here; the test of errors and help calls it directly
  // to see it.
  auto writes = guard.CaptureInMemory();
  ParseCommandLine(table.parser, args, table.options);
  return writes->calls;
}

TEST(ParseCommandLine, WithoutArgumentsUsesTheDefaultsSilently) {
  OptionTable t;
  EXPECT_TRUE(ParseWith(t, {}).empty());
  EXPECT_EQ(t.options.file.configPath, "/etc/orv-exporter/kestrix.yaml");
  EXPECT_EQ(t.options.bpftrace.bpftracePath.value, "/usr/bin/bpftrace");
  // Durations compare across units, so these checks hold whatever unit the option stores.
  EXPECT_EQ(t.options.rateLimit.interval, std::chrono::seconds(1));
  EXPECT_EQ(t.options.rateLimit.size, 100);
  EXPECT_FALSE(t.options.rateLimit.use);
  EXPECT_EQ(t.options.web.maxRequests, 40);
  EXPECT_EQ(t.options.web.maxConnections, 2048);
  EXPECT_EQ(t.options.web.readTimeout, std::chrono::seconds(10));
  EXPECT_EQ(t.options.web.idleTimeout, std::chrono::minutes(2));
  EXPECT_EQ(t.options.web.writeTimeout, std::chrono::seconds(30));
}

TEST(ParseCommandLine, WarnsOfInsecureModeAndChangesNothingElse) {
  OptionTable t;
  // The whole list is compared, so a second message would fail the test as surely as a missing
  // one.
  EXPECT_EQ(ParseWith(t, {"--insecure"}),
            (std::vector<std::string>{LogLine(
                "warning", "Insecure mode enabled, this is not recommended for production use.")}));
  EXPECT_EQ(t.options.file.configPath, "/etc/orv-exporter/kestrix.yaml");
}

TEST(ParseCommandLine, PutsTheDefaultBackForAnEmptyConfigurationPath) {
  // An empty value can be given as an argument of its own or after the equals sign. Both must end
  // in the same warning and the same default path.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-c", ""}, std::vector<std::string>{"--config="}}) {
    OptionTable t;
    EXPECT_EQ(ParseWith(t, args),
              (std::vector<std::string>{LogLine(
                  "warning",
                  "Config file path is empty, using default: /etc/orv-exporter/kestrix.yaml")}));
    EXPECT_EQ(t.options.file.configPath, "/etc/orv-exporter/kestrix.yaml");
  }
}

TEST(ParseCommandLine, KeepsGivenValues) {
  OptionTable t;
  // The short option takes its value without a space in between. The empty log shows that given
  // values, the fraction included, are accepted without a warning.
  EXPECT_TRUE(ParseWith(t, {"-c/tmp/k.yaml", "--use_ratelimit", "--rate_limit_size=2.9",
                            "--rate_limit_interval=1m30s"})
                  .empty());
  EXPECT_EQ(t.options.file.configPath, "/tmp/k.yaml");
  EXPECT_TRUE(t.options.rateLimit.use);
  // The fraction is cut off, not rounded: 2.9 becomes 2, where rounding would give 3.
  EXPECT_EQ(t.options.rateLimit.size, 2);
  EXPECT_EQ(t.options.rateLimit.interval, std::chrono::seconds(90));
}

TEST(WebOptions, BecomeTheServersLimits) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::chrono::nanoseconds read, idle, write;
    // The expected thread count is the request limit plus 16: 40 gives 56 and 3 gives 19. With a
    // limit of zero or below there is nothing to add to, and the server's own default count
    // stands.
    size_t connections, handlerThreads;
  };
  // Options a case leaves out keep their defaults, which is why the case of negative values still
  // expects two minutes idle and 30 seconds to write.
  const Case cases[] = {
      {"the defaults",
       {},
       std::chrono::seconds(10),
       std::chrono::minutes(2),
       std::chrono::seconds(30),
       2048,
       56},
      {"given values",
       {"--web.max-requests=3", "--web.max-connections=10", "--web.read-timeout=1s",
        "--web.idle-timeout=5s", "--web.write-timeout=250ms"},
       std::chrono::seconds(1),
       std::chrono::seconds(5),
       std::chrono::milliseconds(250),
       10,
       19},
      {"zero turns each off",
       {"--web.max-requests=0", "--web.max-connections=0", "--web.read-timeout=0",
        "--web.idle-timeout=0", "--web.write-timeout=0"},
       std::chrono::nanoseconds(0),
       std::chrono::nanoseconds(0),
       std::chrono::nanoseconds(0),
       0,
       http::ServerOptions().maxHandlerThreads},
      {"negative values count as zero",
       {"--web.max-requests=-1", "--web.max-connections=-5", "--web.read-timeout=-1s"},
       std::chrono::nanoseconds(0),
       std::chrono::minutes(2),
       std::chrono::seconds(30),
       0,
       http::ServerOptions().maxHandlerThreads},
  };
  for (const Case& c : cases) {
    OptionTable t;
    // Zero and negative limits must pass silently too, so the log is expected to be empty for each
    // case here. A failure stops the test, since the limits below would then say little.
    ASSERT_TRUE(ParseWith(t, c.args).empty()) << c.name;
    http::ServerOptions got = ServerOptionsFrom(t.options.web);
    EXPECT_EQ(got.readTimeout, c.read) << c.name;
    EXPECT_EQ(got.idleTimeout, c.idle) << c.name;
    EXPECT_EQ(got.writeTimeout, c.write) << c.name;
    EXPECT_EQ(got.maxConnections, c.connections) << c.name;
    EXPECT_EQ(got.maxHandlerThreads, c.handlerThreads) << c.name;
    // More handler threads than scrapes let in: the other routes always find one.
    if (t.options.web.maxRequests > 0) {
      // The condition above keeps zero and negative limits away from the cast, which would turn -1
      // into the largest size_t.
      EXPECT_GT(got.maxHandlerThreads, static_cast<size_t>(t.options.web.maxRequests)) << c.name;
    }
  }
}

// A command-line error and help end the program, with their status and the parser's output,
// before anything else is set up; the step itself ends no process.
TEST(ParseCommandLine, AnErrorOrHelpSaysHowTheProgramEnds) {
  const struct {
    std::vector<std::string> args;
    int status;
    // Just the start of the output is given, because the help text goes on after its usage line.
    std::string written;
  } cases[] = {
      {{"--script.path=/a.bt", "--script.path=/b.bt"},
       1,
       "kestrix: error: flag 'script.path' cannot be repeated, try --help\n"},
      {{"--script.path=/x.bt", "-h"}, 0, "usage: kestrix [<flags>]\n"},
  };
  for (const auto& c : cases) {
    OptionTable t;
    ::testing::internal::CaptureStderr();
    // An empty optional means set-up goes on, and it compares unequal to any number. A step that
    // failed to ask for the end of the program would therefore fail the check below, for status 0
    // as well.
    std::optional<int> status = ParseCommandLine(t.parser, c.args, t.options);
    // Reading the captured text also ends the capture, so this must happen once in each round
    // before the next one starts a new capture.
    std::string written = ::testing::internal::GetCapturedStderr();
    // The last argument labels the failure, as the first one does not tell which case it was by
    // its option name.
    EXPECT_EQ(status, c.status) << c.args.back();
    EXPECT_TRUE(written.starts_with(c.written)) << written;
  }
}

// The help is compared as a whole, so adding, rewording or moving an option in AddOptions means
// changing kProgramHelp with it.
TEST(Options, HelpListsTheProgramsOptionsInTheirOrder) {
  EXPECT_EQ(OptionTable().parser.Help(), kestrix::testing::kProgramHelp);
}

struct OverrideCase {
  const char* name;
  // The values are given by position: bpftrace path, script path, variable definitions, insecure.
  // An empty string here means that the file does not have the key.
  config::Settings file;  // as the configuration file left the settings
  std::vector<std::string> args;
  config::Settings want;
  std::vector<std::string> overrides;  // the override messages, in order
};

// For the bpftrace path a non-empty argument wins, then the file's value, then the option's
// default. An argument given as empty overrides nothing, yet it also keeps the default from
// filling the gap, so with no file the path stays empty. A default that fills a gap is logged as
// an override, as the first case shows.
TEST(ApplyCommandLine, LetsGivenValuesOverrideTheFileAndDefaultsFillItsGaps) {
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
    OptionTable t;
    std::vector<std::string> args = c.args;
    // Parse leaves the values in t.options, and with them whether an option was given. Resolve
    // needs that to tell a path typed equal to the default from the default itself.
    ASSERT_EQ(t.parser.Parse(args).kind, flags::Outcome::Kind::kOk) << c.name;
    // The file's settings as the file holds them.
    std::string yaml;
    for (const auto& [key, value] :
         {std::pair<const char*, const std::string&>{"bpftrace_path", c.file.BpftracePath},
          {"script_path", c.file.ScriptPath},
          {"var_defs", c.file.VarDefs}}) {
      // An empty value leaves its key out altogether. The others go between double quotes without
      // escaping, so a new case must not use a quote or a backslash in them.
      if (!value.empty()) yaml += fmt::format("{}: \"{}\"\n", key, value);
    }
    if (c.file.Insecure) yaml += "insecure: true\n";
    // The path is just a name here, as the text is passed in directly. Resolving comes before the
    // capture below, so the captured lines are those of LogCommandLine alone.
    const config::Resolved resolved =
        config::Resolve(t.options.bpftrace, config::ParseConfigFile("/k.yaml", yaml));
    const config::Settings& got = resolved.settings;

    LoggerGuard guard;
    auto writes = guard.CaptureInMemory();
    LogCommandLine(t.options.bpftrace, resolved);

    EXPECT_EQ(config::FormatSettings(got), config::FormatSettings(c.want)) << c.name;
    std::vector<std::string> want;
    // The first line shows what the file gave, before defaults: with no file, all three values
    // print as empty even though the final line has a bpftrace path.
    want.push_back(LogLine(
        "info", fmt::format("Current config before command line override - BpftracePath: {}, "
                            "ScriptPath: {}, VarDefs: {}",
                            c.file.BpftracePath, c.file.ScriptPath, c.file.VarDefs)));
    for (const std::string& line : c.overrides) want.push_back(LogLine("info", line));
    want.push_back(
        LogLine("info", fmt::format("Final config - BpftracePath: {}, ScriptPath: {}, "
                                    "VarDefs: {}",
                                    c.want.BpftracePath, c.want.ScriptPath, c.want.VarDefs)));
    // Comparing the full list in order also proves that cases without overrides log just the first
    // and last line.
    EXPECT_EQ(writes->calls, want) << c.name;
  }
}

// A good file is logged twice at info level, once by setting and once as a whole. A file that
// fails to parse gives its reason as a warning, followed by the note on what is used instead.
TEST(LogSettingsOfTheFile, SaysWhatTheFileGaveOrWhyNothing) {
  const struct {
    const char* name;
    config::ConfigFile file;
    std::vector<std::string> log;
  } cases[] = {
      {"a good file",
       config::ParseConfigFile("/k.yaml",
                               "bpftrace_path: /opt/bt\nscript_path: /k.bt\nvar_defs: n:gauge\n"),
       {LogLine("info",
                "Loaded settings from config file: BpftracePath=/opt/bt, ScriptPath=/k.bt, "
                "VarDefs=n:gauge"),
        LogLine("info",
                "Successfully loaded BPFTrace settings from config file: {BpftracePath:/opt/bt "
                "ScriptPath:/k.bt VarDefs:n:gauge Insecure:false}")}},
      {"a key twice",
       config::ParseConfigFile("/k.yaml", "script_path: /a.bt\nscript_path: /b.bt\n"),
       {LogLine("warning",
                "Failed to load config file for BPFTrace settings: yaml: line 2: mapping key "
                "\"script_path\" already defined at line 1"),
        LogLine("info", "Using default or command-line settings")}},
  };
  for (const auto& c : cases) {
    // No option values are passed, so what gets logged can come from the file's side alone. The
    // files were parsed when the table was built, before the capture starts.
    const config::Resolved resolved = config::Resolve({}, c.file);
    LoggerGuard guard;
    auto writes = guard.CaptureInMemory();
    LogSettingsOfTheFile(resolved);
    EXPECT_EQ(writes->calls, c.log) << c.name;
  }
}

}  // namespace
}  // namespace kestrix::server
