/*
 * Checks how the bpftrace collector is found and started from a list of metrics, the settings and
 * the path of a configuration file. The expected order is: settle the script path, from the
 * settings first and the file second; find the collector; check that the script exists; then
 * initialise. A failure at one step ends the run, so the returned message tells how far it came.
 * The fixture captures log output and standard error and provides a temporary directory, and a
 * fake bpftrace stands in for the real program.
 */
#include "internal/server/kestrix_init.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/metrics/bpftrace.hpp"
#include "support/fake_bpftrace.hpp"
#include "support/log_capture.hpp"

namespace kestrix::server {
namespace {

using logger::Level;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The one message for every way of ending up without a script path, whether the file is missing,
// malformed or has no usable value.
constexpr const char* kRequired =
    "script path is required, provide it via --script.path flag or script_path in config file";

// A collector whose type name ends in "Kestrix" but that cannot be initialised.
class FakeKestrix : public exporter::Metric {
 public:
  void Collect(prom::Sink&) override {}
};

// Its type name does not end in "Kestrix", so the search has to pass over it.
class Other : public exporter::Metric {
 public:
  void Collect(prom::Sink&) override {}
};

// Fills the three strings and leaves the rest of Settings as constructed. Definitions default to
// empty for tests that stop before they matter.
config::Settings MakeSettings(std::string bpftrace, std::string script, std::string defs = "") {
  config::Settings settings;
  settings.BpftracePath = std::move(bpftrace);
  settings.ScriptPath = std::move(script);
  settings.VarDefs = std::move(defs);
  return settings;
}

// Every test gets fresh captures and a fresh directory. Within one test the log accumulates, so
// tests that loop over files clear it on each round.
class InitializeKestrix : public ::testing::Test {
 protected:
  testing::LogCapture log_;
  testing::StderrCapture plain_;
  testing::TempDir dir_;
};

TEST_F(InitializeKestrix, ScriptPathRequired) {
  metrics::Kestrix kestrix;
  std::vector<exporter::Metric*> metrics{&kestrix};
  config::Settings settings = MakeSettings("/usr/bin/bpftrace", "");
  // The file named here was never written. Its absence gets no message of its own, and although a
  // collector is in the list, the exact log below shows that the search for it never began.
  errors::Error err = InitializeKestrixFrom(metrics, settings, dir_.path() + "/missing.yaml");
  EXPECT_EQ(err.message(), kRequired);
  EXPECT_THAT(log_.Lines(), ElementsAre("info: Checking bpftrace configuration - BpftracePath: "
                                        "/usr/bin/bpftrace, ScriptPath: ",
                                        "warning: Script path is empty, checking config file..."));
}

TEST_F(InitializeKestrix, ConfigFileValuesPassedOver) {
  // Each text fails to give a usable string: numbers, booleans, nulls, an empty string, lists and
  // mappings, another key, a sequence at the top, broken YAML, a repeated key and an empty file.
  // None is converted or reported separately.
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
    std::vector<exporter::Metric*> none;
    log_.Clear();
    EXPECT_EQ(InitializeKestrixFrom(none, settings, path).message(), kRequired) << text;
    EXPECT_EQ(settings.ScriptPath, "") << text;
    EXPECT_EQ(log_.Lines().size(), 2u) << text;  // the check and the warning only
  }
}

TEST_F(InitializeKestrix, ScriptPathFromTheConfigFile) {
  // These are the counterparts of the rejected values: quotes or an explicit !!str tag turn 5 into
  // a string, which is accepted. Relative paths are taken over as written.
  const std::pair<std::string, std::string> files[] = {
      {"script_path: /opt/none.bt\n", "/opt/none.bt"},
      {"script_path: \"5\"\n", "5"},  // quoted: a string
      {"script_path: !!str 5\n", "5"},
      {"listen: {port: 1}\nscript_path: 'rel/x.bt'\n", "rel/x.bt"},
  };
  for (const auto& [text, want] : files) {
    std::string config = dir_.Write("kestrix.yaml", text);
    config::Settings settings;
    std::vector<exporter::Metric*> none;
    log_.Clear();
    // With no metrics in the list, this error proves that the script path was accepted and the
    // next step reached. It also shows that the script need not exist yet at that point.
    EXPECT_EQ(InitializeKestrixFrom(none, settings, config).message(),
              "no Kestrix found in registered metrics");
    // The path found in the file is written back into the caller's settings.
    EXPECT_EQ(settings.ScriptPath, want);
    EXPECT_THAT(log_.Lines(), Contains("info: Found script_path in config file: " + want));
  }
}

TEST_F(InitializeKestrix, SettingsWinOverTheConfigFile) {
  std::string config = dir_.Write("kestrix.yaml", "script_path: /opt/file.bt\n");
  config::Settings settings = MakeSettings("", "/opt/given.bt");
  std::vector<exporter::Metric*> none;
  EXPECT_EQ(InitializeKestrixFrom(none, settings, config).message(),
            "no Kestrix found in registered metrics");
  EXPECT_EQ(settings.ScriptPath, "/opt/given.bt");
  // The warning about an empty script path comes before the file is consulted, so its absence
  // shows that the file was not needed.
  EXPECT_THAT(log_.At(Level::kWarning), IsEmpty());
}

TEST_F(InitializeKestrix, MissingScriptFile) {
  metrics::Kestrix kestrix;
  std::vector<exporter::Metric*> metrics{&kestrix};
  std::string script = dir_.path() + "/missing.bt";
  config::Settings settings = MakeSettings(testing::FakeBpftracePath(), script);
  // The existence check comes after the collector has been found and before bpftrace is started,
  // as the log lines below confirm.
  EXPECT_EQ(InitializeKestrixFrom(metrics, settings, "").message(),
            "script file does not exist: " + script);
  EXPECT_THAT(log_.At(Level::kInfo),
              ElementsAre("Checking bpftrace configuration - BpftracePath: " +
                              testing::FakeBpftracePath() + ", ScriptPath: " + script,
                          "Found Kestrix metric: *metrics.Kestrix",
                          "Initializing Kestrix with script: " + script));
  // bpftrace was never started.
  EXPECT_EQ(plain_.Text(), "");
}

TEST_F(InitializeKestrix, FirstBpftraceCollectorIsTaken) {
  Other other;
  FakeKestrix fake;
  metrics::Kestrix real;
  std::vector<exporter::Metric*> metrics{&other, &fake, &real};
  // The script is empty but exists, so the missing-file error cannot hide the one expected here.
  config::Settings settings = MakeSettings("", dir_.Write("s.bt", ""));
  // The search stops at the first matching type name. FakeKestrix is taken and rejected, and the
  // real collector behind it is not tried as a fallback.
  EXPECT_EQ(InitializeKestrixFrom(metrics, settings, "").message(),
            "Kestrix does not have Initialize method");
  EXPECT_THAT(log_.At(Level::kInfo),
              Contains("Found Kestrix metric: *(anonymous namespace).FakeKestrix"));
}

TEST_F(InitializeKestrix, NoBpftraceCollector) {
  Other other;
  std::vector<exporter::Metric*> metrics{&other};
  config::Settings settings = MakeSettings("", "/opt/a.bt");
  // /opt/a.bt need not exist, because the search for a collector fails before the script is looked
  // for.
  EXPECT_EQ(InitializeKestrixFrom(metrics, settings, "").message(),
            "no Kestrix found in registered metrics");
}

TEST_F(InitializeKestrix, InitializesTheCollector) {
  std::string script =
      dir_.Write("tcp.bt", R"({"type": "attached_probes", "data": {"probes": 4}})");
  metrics::Kestrix kestrix;
  std::vector<exporter::Metric*> metrics{&kestrix};
  config::Settings settings = MakeSettings(testing::FakeBpftracePath(), script, "a:counter");
  ASSERT_FALSE(InitializeKestrixFrom(metrics, settings, ""));
  EXPECT_EQ(log_.At(Level::kInfo).back(), "Kestrix initialized successfully");
  // The name is the script's file name without its directory and its .bt ending.
  EXPECT_EQ(kestrix.scriptName(), "tcp");
}

TEST_F(InitializeKestrix, FailedInitializeIsWrapped) {
  std::string script =
      dir_.Write("tcp.bt", R"({"type": "attached_probes", "data": {"probes": 4}})");
  metrics::Kestrix kestrix;
  std::vector<exporter::Metric*> metrics{&kestrix};
  // The same script starts with "a:counter" in the test above, so the definition alone causes this
  // failure. The collector's own message is kept behind the prefix.
  config::Settings settings = MakeSettings(testing::FakeBpftracePath(), script, "a:gauge");
  EXPECT_EQ(InitializeKestrixFrom(metrics, settings, "").message(),
            R"(failed to initialize Kestrix: unknown variable definition: "gauge")");
  // A lookup that fails for another reason than a missing file lets initialisation go on.
  settings = MakeSettings("/nonexistent/bpftrace", script + "/below-a-file");
  EXPECT_EQ(InitializeKestrixFrom(metrics, settings, "").message(),
            "failed to initialize Kestrix: fork/exec /nonexistent/bpftrace: no such file or "
            "directory");
}

}  // namespace
}  // namespace kestrix::server
