// The bpftrace options on the process-wide command line, and when their values override the
// settings of the configuration file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/override.hpp"
#include "pkg/flags/command_line.hpp"
#include "pkg/logger/logger_test_support.hpp"

namespace kestrix::config {
namespace {

using flags::Outcome;
using logger::testing::LoggerGuard;
using logger::testing::TempDir;
using logger::testing::WriteFile;

Outcome ParseCommandLine(std::vector<std::string> args) { return flags::CommandLine().Parse(args); }

TEST(Options, AreRegisteredWithTheirHelpTextsAndDefaults) {
  // This test program links only this package: the parser's own help and the four options.
  const std::string help = flags::CommandLine().Help();
  const std::string want =
      "Flags:\n"
      "      --help                               Show context-sensitive help (also try "
      "--help-long and --help-man).\n"
      "      --bpftrace.path=\"/usr/bin/bpftrace\"  Path to bpftrace executable\n"
      "      --script.path=\"\"                     Path to bpftrace script\n"
      "      --var.defs=\"\"                        Variable definitions (comma-separated, e.g. "
      "\"http_latency:hist,error_count:counter\")\n"
      "      --insecure                           Ignore server certificate if using https, "
      "Default: false.\n";
  ASSERT_TRUE(help.ends_with(want)) << help;
}

TEST(Options, CarryTheirValuesAndWhetherTheyWereGiven) {
  ASSERT_EQ(ParseCommandLine({}).kind, Outcome::Kind::kOk);
  EXPECT_EQ(BpftracePathOption().value, "/usr/bin/bpftrace");
  EXPECT_FALSE(BpftracePathOption().given);
  EXPECT_EQ(ScriptPathOption().value, "");
  EXPECT_EQ(VarDefsOption().value, "");
  EXPECT_FALSE(InsecureOption());

  ASSERT_EQ(ParseCommandLine({"--bpftrace.path=/usr/bin/bpftrace", "--script.path=/k.bt",
                              "--var.defs=", "--insecure"})
                .kind,
            Outcome::Kind::kOk);
  EXPECT_EQ(BpftracePathOption().value, "/usr/bin/bpftrace");
  EXPECT_TRUE(BpftracePathOption().given);
  EXPECT_EQ(ScriptPathOption().value, "/k.bt");
  EXPECT_TRUE(ScriptPathOption().given);
  EXPECT_EQ(VarDefsOption().value, "");
  EXPECT_TRUE(VarDefsOption().given);
  EXPECT_TRUE(InsecureOption());
}

TEST(Overrides, AGivenValueBeatsTheFileAndADefaultOnlyFillsAGap) {
  const struct {
    const char* name;
    TextOption option;
    const char* fileValue;
    bool want;
  } cases[] = {
      {"given beats the file", {"/cli", true}, "/file", true},
      {"given equal to the default beats the file", {"/usr/bin/bpftrace", true}, "/file", true},
      {"given fills an empty field", {"/cli", true}, "", true},
      {"given empty changes nothing", {"", true}, "/file", false},
      {"given empty over an empty field", {"", true}, "", false},
      {"a default leaves the file's value", {"/usr/bin/bpftrace", false}, "/file", false},
      {"a default fills an empty field", {"/usr/bin/bpftrace", false}, "", true},
      {"an empty default changes nothing", {"", false}, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Overrides(c.option, c.fileValue), c.want) << c.name;
  }
}

// The bpftrace path through all three layers: the option's default, the file, the command
// line; applied as set-up applies them.
std::string EffectiveBpftracePath(const char* yaml, std::vector<std::string> args) {
  TempDir dir;
  Settings settings;
  if (yaml != nullptr) {
    WriteFile(dir / "k.yaml", yaml);
    errors::Result<Settings> loaded = LoadConfigFile(dir / "k.yaml");
    EXPECT_TRUE(loaded.ok()) << loaded.error().message();
    if (loaded.ok()) settings = loaded.value();
  }
  EXPECT_EQ(ParseCommandLine(std::move(args)).kind, Outcome::Kind::kOk);
  if (Overrides(BpftracePathOption(), settings.BpftracePath)) {
    settings.BpftracePath = BpftracePathOption().value;
  }
  return settings.BpftracePath;
}

TEST(Precedence, OfTheOptionDefaultTheFileAndTheCommandLine) {
  LoggerGuard guard;
  guard.CaptureInMemory();
  const char* kFile = "bpftrace_path: /opt/bpftrace\n";
  EXPECT_EQ(EffectiveBpftracePath(nullptr, {}), "/usr/bin/bpftrace");
  EXPECT_EQ(EffectiveBpftracePath("port: 1\n", {}), "/usr/bin/bpftrace");
  EXPECT_EQ(EffectiveBpftracePath(kFile, {}), "/opt/bpftrace");
  EXPECT_EQ(EffectiveBpftracePath(kFile, {"--bpftrace.path=/cli/bt"}), "/cli/bt");
  EXPECT_EQ(EffectiveBpftracePath(kFile, {"--bpftrace.path=/usr/bin/bpftrace"}),
            "/usr/bin/bpftrace");
  EXPECT_EQ(EffectiveBpftracePath(kFile, {"--bpftrace.path="}), "/opt/bpftrace");
  EXPECT_EQ(EffectiveBpftracePath("bpftrace_path: 5\n", {}), "/usr/bin/bpftrace");
  EXPECT_EQ(EffectiveBpftracePath(nullptr, {"--bpftrace.path="}), "");
}

}  // namespace
}  // namespace kestrix::config
