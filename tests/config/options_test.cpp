// The bpftrace options, and when their values override the settings of the configuration file.
#include "config/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/override.hpp"
#include "config/resolve.hpp"
#include "support/temp_dir.hpp"

namespace kestrix::config {
namespace {

using flags::Outcome;
using kestrix::testing::TempDir;
using kestrix::testing::WriteFile;

// A parser that holds only this package's options.
struct BpftraceOptions {
  // Both members are constructed before this body runs, so the options are registered on a live
  // parser and parsing then fills the struct beside it. Each command line in these tests gets its
  // own instance, so no value carries over from another.
  BpftraceOptions() { AddOptions(parser, options); }
  Outcome Parse(std::vector<std::string> args) { return parser.Parse(args); }
  flags::Parser parser{"kestrix"};
  Options options;
};

TEST(Options, CarryTheirValuesAndWhetherTheyWereGiven) {
  BpftraceOptions defaults;
  ASSERT_EQ(defaults.Parse({}).kind, Outcome::Kind::kOk);
  EXPECT_EQ(defaults.options.bpftracePath.value, "/usr/bin/bpftrace");
  EXPECT_FALSE(defaults.options.bpftracePath.given);
  EXPECT_EQ(defaults.options.scriptPath.value, "");
  EXPECT_EQ(defaults.options.varDefs.value, "");
  EXPECT_FALSE(defaults.options.insecure);
  EXPECT_EQ(defaults.options.attachTimeout.value, kDefaultAttachTimeout);
  EXPECT_FALSE(defaults.options.attachTimeout.given);

  // The path given here equals the default, so the value alone cannot tell the two cases apart;
  // only the given flag does. Likewise an empty --var.defs= counts as given.
  BpftraceOptions given;
  ASSERT_EQ(given
                .Parse({"--bpftrace.path=/usr/bin/bpftrace", "--script.path=/k.bt",
                        "--var.defs=", "--insecure"})
                .kind,
            Outcome::Kind::kOk);
  EXPECT_EQ(given.options.bpftracePath.value, "/usr/bin/bpftrace");
  EXPECT_TRUE(given.options.bpftracePath.given);
  EXPECT_EQ(given.options.scriptPath.value, "/k.bt");
  EXPECT_TRUE(given.options.scriptPath.given);
  EXPECT_EQ(given.options.varDefs.value, "");
  EXPECT_TRUE(given.options.varDefs.given);
  EXPECT_TRUE(given.options.insecure);

  BpftraceOptions bound;
  ASSERT_EQ(bound.Parse({"--bpftrace.attach-timeout=1m30s"}).kind, Outcome::Kind::kOk);
  // 1m30s is 60 + 30 = 90 seconds.
  EXPECT_EQ(bound.options.attachTimeout.value, std::chrono::seconds(90));
  EXPECT_TRUE(bound.options.attachTimeout.given);
}

// An empty option value never overrides, given or not. A non-empty one overrides if it was given,
// or if the file's field is empty: the default /usr/bin/bpftrace loses to /file but fills "".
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
  // With a null yaml nothing is written, and reading the path below yields the error of a missing
  // file.
  if (yaml != nullptr) WriteFile(dir / "k.yaml", yaml);
  BpftraceOptions command;
  // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and so only
  // compile in void functions.
  EXPECT_EQ(command.Parse(std::move(args)).kind, Outcome::Kind::kOk);
  const Resolved resolved = Resolve(command.options, ReadConfigFile(dir / "k.yaml"));
  // A missing file is tolerated, since the default and the command line must still apply without
  // it; a file that was written has to decode. The resolved error is not looked at, as none of
  // these files names a script to run.
  EXPECT_FALSE(resolved.fileSettingsError && yaml != nullptr)
      << resolved.fileSettingsError.message();
  return resolved.settings.BpftracePath;
}

TEST(Precedence, OfTheOptionDefaultTheFileAndTheCommandLine) {
  const char* kFile = "bpftrace_path: /opt/bpftrace\n";
  EXPECT_EQ(EffectiveBpftracePath(nullptr, {}), "/usr/bin/bpftrace");
  EXPECT_EQ(EffectiveBpftracePath("port: 1\n", {}), "/usr/bin/bpftrace");
  EXPECT_EQ(EffectiveBpftracePath(kFile, {}), "/opt/bpftrace");
  EXPECT_EQ(EffectiveBpftracePath(kFile, {"--bpftrace.path=/cli/bt"}), "/cli/bt");
  // Given explicitly, the default's own text still beats /opt/bpftrace.
  EXPECT_EQ(EffectiveBpftracePath(kFile, {"--bpftrace.path=/usr/bin/bpftrace"}),
            "/usr/bin/bpftrace");
  // An empty option falls back to the file, not to the built-in default.
  EXPECT_EQ(EffectiveBpftracePath(kFile, {"--bpftrace.path="}), "/opt/bpftrace");
  // A number is not taken as a path, so the field stays empty and the default fills it.
  EXPECT_EQ(EffectiveBpftracePath("bpftrace_path: 5\n", {}), "/usr/bin/bpftrace");
  // The empty argument has replaced the default in the option, so with no file nothing is left to
  // fill the gap.
  EXPECT_EQ(EffectiveBpftracePath(nullptr, {"--bpftrace.path="}), "");
}

}  // namespace
}  // namespace kestrix::config
