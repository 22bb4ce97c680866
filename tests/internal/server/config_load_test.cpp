// The common configuration as set-up takes it: the file over the defaults, all or nothing, and
// the messages of each outcome.
#include "internal/server/config_load.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_file.hpp"
#include "pkg/logger/logger_test_support.hpp"
#include "pkg/logger/text_format.hpp"
#include "support/temp_dir.hpp"

namespace kestrix::server {
namespace {

using kestrix::testing::TempDir;
using kestrix::testing::WriteFile;
using logger::testing::LoggerGuard;

// Formats an expected log line with the logger's own quoting, so paths and quotes inside a message
// are escaped as in the real output.
std::string LogLine(std::string_view level, std::string_view message) {
  std::string line = fmt::format("level={} msg=", level);
  logger::AppendQuotedValue(line, message);
  return line + "\n";
}

struct Loaded {
  exporter::Config config;
  std::vector<std::string> log;
};

// Loads the common configuration from a file with `yaml` in it, or from no file at all for
// nullptr.
Loaded LoadConfig(const TempDir& dir, const char* yaml) {
  std::string path = dir / "kestrix.yaml";
  // Removing a file that is not there is no error, so this works in a fresh directory too. It
  // makes sure that nullptr really means a missing file.
  std::filesystem::remove(path);
  // An empty string still writes a file, one with nothing in it. The tests rely on that
  // difference: an empty file counts as loaded, a missing one is an error.
  if (yaml != nullptr) WriteFile(path, yaml);
  // A missing or malformed file does not end the load here. The failure travels inside the
  // ConfigFile and through Resolve until LogCommonConfig reports it.
  const config::ConfigFile file = config::ReadConfigFile(path);

  LoggerGuard guard;
  auto writes = guard.CaptureInMemory();
  const config::Resolved resolved = config::Resolve({}, file);
  LogCommonConfig(resolved);
  // Both parts are copied into the result before the guard goes out of scope.
  return {resolved.common, writes->calls};
}

TEST(LogCommonConfig, TakesTheFileOverTheDefaults) {
  TempDir dir;
  Loaded got = LoadConfig(dir, "port: 9100\n");
  EXPECT_EQ(got.config.Port, 9100);
  // The file names the port alone, so the address, metrics path and log level checked here must
  // come from the defaults.
  EXPECT_EQ(got.config.Address, "127.0.0.1");
  EXPECT_EQ(got.config.MetricsPath, "/metrics");
  EXPECT_EQ(got.config.Logging.Level, "debug");
  EXPECT_EQ(got.log, (std::vector<std::string>{
                         LogLine("info", "Loaded config file from: " + (dir / "kestrix.yaml"))}));
}

TEST(LogCommonConfig, AnEmptyFileKeepsTheDefaultsAndCountsAsLoaded) {
  TempDir dir;
  Loaded got = LoadConfig(dir, "");
  EXPECT_EQ(got.config.Port, 8080);
  EXPECT_EQ(got.log, (std::vector<std::string>{
                         LogLine("info", "Loaded config file from: " + (dir / "kestrix.yaml"))}));
}

TEST(LogCommonConfig, AMissingFileKeepsTheDefaults) {
  TempDir dir;
  Loaded got = LoadConfig(dir, nullptr);
  // The defaults stay as for an empty file, but the outcome is logged differently: an error with
  // the system's reason, then the note that defaults are used.
  EXPECT_EQ(got.config.Port, 8080);
  EXPECT_EQ(got.log,
            (std::vector<std::string>{
                LogLine("error", "Failed to read config file: open " + (dir / "kestrix.yaml") +
                                     ": No such file or directory"),
                LogLine("info", "Use default config")}));
}

TEST(LogCommonConfig, OneValueOfTheWrongKindKeepsEveryDefault) {
  TempDir dir;
  Loaded got = LoadConfig(dir, "address: 0.0.0.0\nport: \"9100\"\n");
  EXPECT_EQ(got.config.Port, 8080);
  EXPECT_EQ(got.config.Address, "127.0.0.1");
  EXPECT_EQ(got.log,
            (std::vector<std::string>{LogLine("error",
                                              "Failed to parse config file: yaml: line 2: port: "
                                              "expected an integer, found a string \"9100\""),
                                      LogLine("info", "Use default config")}));
}

TEST(LogCommonConfig, ATopLevelThatIsNoMappingKeepsTheDefaults) {
  TempDir dir;
  // The dash makes the top level a sequence with a mapping inside. The port in that inner mapping
  // must not be picked up.
  Loaded got = LoadConfig(dir, "- port: 9100\n");
  EXPECT_EQ(got.config.Port, 8080);
  EXPECT_EQ(got.log,
            (std::vector<std::string>{LogLine("error",
                                              "Failed to parse config file: yaml: line 1: expected "
                                              "a mapping at the top level, found a sequence"),
                                      LogLine("info", "Use default config")}));
}

// Each key nothing reads, at warning level, in its own words; none for a file without one.
TEST(LogConfigWarnings, EachKeyNothingReadsAtWarningLevel) {
  TempDir dir;
  const std::string path = dir / "kestrix.yaml";
  const struct {
    const char* yaml;
    std::vector<std::string> log;
  } cases[] = {
      {"port: 9100\nlog:\n  level: info\n", {}},
      {"port: 9100\nlog:\n  levl: info\nmetrics_path: /m\n",
       {LogLine("warning", "config: " + path + ":3: unknown key \"levl\" in log"),
        LogLine("warning",
                "config: " + path + ":4: unknown key \"metrics_path\" at the top level")}},
  };
  for (const auto& c : cases) {
    // The cases share one path, so each write has to replace the text of the case before it.
    WriteFile(path, c.yaml);
    const config::Resolved resolved = config::Resolve({}, config::ReadConfigFile(path));
    LoggerGuard guard;
    auto writes = guard.CaptureInMemory();
    LogConfigWarnings(resolved);
    EXPECT_EQ(writes->calls, c.log) << c.yaml;
  }
}

}  // namespace
}  // namespace kestrix::server
