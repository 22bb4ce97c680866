// The last set-up step: settling the script path and initialising the bpftrace collector.
#include "internal/server/collector_init.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_file.hpp"
#include "internal/metrics/bpftrace.hpp"
#include "support/fake_bpftrace.hpp"
#include "support/log_capture.hpp"

namespace kestrix::server {
namespace {

using logger::Level;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kRequired =
    "script path is required, provide it via --script.path flag or script_path in config file";

class Other : public exporter::Metric {
 public:
  void Collect(prom::Sink&) override {}
};

// The exporter's collectors, holding the given ones.
struct Collectors {
  explicit Collectors(std::initializer_list<exporter::Metric*> metrics) {
    for (exporter::Metric* m : metrics) registry.Register(*m);
  }
  exporter::Registry registry;
};

config::ConfigFile NoFile(const testing::TempDir& dir) {
  return config::ReadConfigFile(dir.path() + "/missing.yaml");
}

config::Settings MakeSettings(std::string bpftrace, std::string script, std::string defs = "") {
  config::Settings settings;
  settings.BpftracePath = std::move(bpftrace);
  settings.ScriptPath = std::move(script);
  settings.VarDefs = std::move(defs);
  return settings;
}

class CollectorInit : public ::testing::Test {
 protected:
  testing::LogCapture log_;
  testing::StderrCapture plain_;
  testing::TempDir dir_;
};

TEST_F(CollectorInit, ScriptPathRequired) {
  metrics::Kestrix kestrix;
  Collectors collectors{&kestrix};
  config::Settings settings = MakeSettings("/usr/bin/bpftrace", "");
  errors::Error err = InitializeKestrix(collectors.registry, kestrix, settings, NoFile(dir_));
  EXPECT_EQ(err.message(), kRequired);
  EXPECT_THAT(log_.Lines(), ElementsAre("info: Checking bpftrace configuration - BpftracePath: "
                                        "/usr/bin/bpftrace, ScriptPath: ",
                                        "warning: Script path is empty, checking config file..."));
}

TEST_F(CollectorInit, ConfigFileValuesPassedOver) {
  const char* files[] = {
      "script_path: 5\n",
      "script_path: true\n",
      "script_path: ~\n",
      "script_path:\n",
      "script_path: \"\"\n",
      "script_path: [a.bt]\n",
      "script_path: {a: b}\n",
      "other: /opt/a.bt\n",
      "- script_path: /opt/a.bt\n",
      "script_path: [unclosed\n",
      "script_path: /opt/a.bt\nscript_path: /opt/b.bt\n",
      "",
  };
  for (const char* text : files) {
    std::string path = dir_.Write("kestrix.yaml", text);
    config::Settings settings;
    metrics::Kestrix kestrix;
    Collectors none{};
    log_.Clear();
    EXPECT_EQ(
        InitializeKestrix(none.registry, kestrix, settings, config::ReadConfigFile(path)).message(),
        kRequired)
        << text;
    EXPECT_EQ(settings.ScriptPath, "") << text;
    EXPECT_EQ(log_.Lines().size(), 2u) << text;  // the check and the warning only
  }
}

TEST_F(CollectorInit, ScriptPathFromTheConfigFile) {
  const std::pair<std::string, std::string> files[] = {
      {"script_path: /opt/none.bt\n", "/opt/none.bt"},
      {"script_path: \"5\"\n", "5"},  // quoted: a string
      {"script_path: !!str 5\n", "5"},
      {"listen: {port: 1}\nscript_path: 'rel/x.bt'\n", "rel/x.bt"},
  };
  for (const auto& [text, want] : files) {
    std::string config = dir_.Write("kestrix.yaml", text);
    config::Settings settings;
    metrics::Kestrix kestrix;
    Collectors none{};
    log_.Clear();
    EXPECT_EQ(InitializeKestrix(none.registry, kestrix, settings, config::ReadConfigFile(config))
                  .message(),
              "no Kestrix found in registered metrics");
    EXPECT_EQ(settings.ScriptPath, want);
    EXPECT_THAT(log_.Lines(), Contains("info: Found script_path in config file: " + want));
  }
}

TEST_F(CollectorInit, SettingsWinOverTheConfigFile) {
  std::string config = dir_.Write("kestrix.yaml", "script_path: /opt/file.bt\n");
  config::Settings settings = MakeSettings("", "/opt/given.bt");
  metrics::Kestrix kestrix;
  Collectors none{};
  EXPECT_EQ(
      InitializeKestrix(none.registry, kestrix, settings, config::ReadConfigFile(config)).message(),
      "no Kestrix found in registered metrics");
  EXPECT_EQ(settings.ScriptPath, "/opt/given.bt");
  EXPECT_THAT(log_.At(Level::kWarning), IsEmpty());
}

TEST_F(CollectorInit, MissingScriptFile) {
  metrics::Kestrix kestrix;
  Collectors collectors{&kestrix};
  std::string script = dir_.path() + "/missing.bt";
  config::Settings settings = MakeSettings(testing::FakeBpftracePath(), script);
  EXPECT_EQ(InitializeKestrix(collectors.registry, kestrix, settings, NoFile(dir_)).message(),
            "script file does not exist: " + script);
  EXPECT_THAT(log_.At(Level::kInfo),
              ElementsAre("Checking bpftrace configuration - BpftracePath: " +
                              testing::FakeBpftracePath() + ", ScriptPath: " + script,
                          "Found Kestrix metric: *metrics.Kestrix",
                          "Initializing Kestrix with script: " + script));
  // bpftrace was never started.
  EXPECT_EQ(plain_.Text(), "");
}

TEST_F(CollectorInit, TheCollectorMustBeAmongTheRegisteredOnes) {
  Other other;
  metrics::Kestrix kestrix;
  Collectors elsewhere{&other};
  config::Settings settings = MakeSettings("", "/opt/a.bt");
  EXPECT_EQ(InitializeKestrix(elsewhere.registry, kestrix, settings, NoFile(dir_)).message(),
            "no Kestrix found in registered metrics");
  EXPECT_EQ(plain_.Text(), "") << "bpftrace was never started";
}

TEST_F(CollectorInit, InitializesTheCollector) {
  std::string script =
      dir_.Write("tcp.bt", R"({"type": "attached_probes", "data": {"probes": 4}})");
  Other other;
  metrics::Kestrix kestrix;
  Collectors collectors{&other, &kestrix};
  config::Settings settings = MakeSettings(testing::FakeBpftracePath(), script, "a:counter");
  ASSERT_FALSE(InitializeKestrix(collectors.registry, kestrix, settings, NoFile(dir_)));
  EXPECT_THAT(log_.At(Level::kInfo), Contains("Found Kestrix metric: *metrics.Kestrix"));
  EXPECT_EQ(log_.At(Level::kInfo).back(), "Kestrix initialized successfully");
  EXPECT_EQ(kestrix.scriptName(), "tcp");
}

TEST_F(CollectorInit, FailedInitializeIsWrapped) {
  std::string script =
      dir_.Write("tcp.bt", R"({"type": "attached_probes", "data": {"probes": 4}})");
  metrics::Kestrix kestrix;
  Collectors collectors{&kestrix};
  config::Settings settings = MakeSettings(testing::FakeBpftracePath(), script, "a:gauge");
  EXPECT_EQ(InitializeKestrix(collectors.registry, kestrix, settings, NoFile(dir_)).message(),
            R"(failed to initialize Kestrix: unknown variable definition: "gauge")");
  // A lookup that fails for another reason than a missing file lets initialisation go on.
  metrics::Kestrix other;
  Collectors others{&other};
  settings = MakeSettings("/nonexistent/bpftrace", script + "/below-a-file");
  EXPECT_EQ(InitializeKestrix(others.registry, other, settings, NoFile(dir_)).message(),
            "failed to initialize Kestrix: open " + script + "/below-a-file: Not a directory");
}

}  // namespace
}  // namespace kestrix::server
