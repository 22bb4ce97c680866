// The last set-up step: settling the script path and starting the bpftrace collectors, from the
// settings as config::Resolve resolves them.
#include "internal/server/collector_init.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_file.hpp"
#include "internal/metrics/scripts.hpp"
#include "support/fake_bpftrace.hpp"
#include "support/log_capture.hpp"

namespace kestrix::server {
namespace {

using logger::Level;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The whole message, compared exactly, for settings that yield no script path.
constexpr const char* kRequired =
    "script path is required, provide it via --script.path flag or script_path in config file";

// A metric that is not the script collectors. It lets a registry hold something and still lack
// what InitializeKestrix looks for.
class Other : public exporter::Metric {
 public:
  void Collect(prom::Sink&) override {}
};

// The exporter's collectors, holding the given ones.
struct Collectors {
  // An empty list is allowed too: `Collectors none{}` gives a registry without metrics.
  explicit Collectors(std::initializer_list<exporter::Metric*> metrics) {
    for (exporter::Metric* m : metrics) registry.Register(*m);
  }
  exporter::Registry registry;
};

// The settings a configuration file `yaml` and a command line giving `bpftrace`, `script` and
// `defs` (when not empty; bpftrace's default otherwise) resolve to.
config::Resolved Resolve(const std::string& yaml, const std::string& bpftrace,
                         const std::string& script = "", const std::string& defs = "") {
  config::Options options;
  // The flag beside each value says whether the command line gave it. An empty `bpftrace` becomes
  // the default path with false, and an empty `script` below likewise counts as not given, which
  // leaves room for the file's script_path.
  options.bpftracePath = bpftrace.empty() ? config::TextOption{"/usr/bin/bpftrace", false}
                                          : config::TextOption{bpftrace, true};
  options.scriptPath = {script, !script.empty()};
  options.varDefs = {defs, !defs.empty()};
  // The YAML goes in as text under a made-up file name, so the tests need no configuration on
  // disk.
  return config::Resolve(options, config::ParseConfigFile("/etc/k.yaml", yaml));
}

// Captures the log and stderr, so that a test can check the messages and, by an empty stderr, that
// bpftrace was not started. Members are destroyed in reverse order: scripts_ goes before the
// folder that holds its script files, and before the captures.
class CollectorInit : public ::testing::Test {
 protected:
  testing::LogCapture log_;
  testing::StderrCapture plain_;
  testing::TempDir dir_;
  metrics::Scripts scripts_;
};

TEST_F(CollectorInit, ScriptPathRequired) {
  Collectors collectors{&scripts_};
  // Values of the file that are no script path are passed over: still none.
  for (const char* yaml : {"", "script_path: 5\n", "script_path: ~\n", "script_path: \"\"\n",
                           "script_path: [a.bt]\n", "other: /opt/a.bt\n"}) {
    // Cleared on each round, as ElementsAre below expects the lines of one run and nothing more.
    log_.Clear();
    EXPECT_EQ(InitializeKestrix(collectors.registry, scripts_, Resolve(yaml, "/usr/bin/bpftrace"))
                  .message(),
              kRequired)
        << yaml;
    // The path in the first line is empty because none of these values resolves to a script. The
    // warning follows, and then the error is returned.
    EXPECT_THAT(log_.Lines(), ElementsAre("info: Checking bpftrace configuration - BpftracePath: "
                                          "/usr/bin/bpftrace, ScriptPath: ",
                                          "warning: Script path is empty, checking config file..."))
        << yaml;
  }
}

TEST_F(CollectorInit, SettingsWinOverTheConfigFile) {
  // With nothing registered, initialisation stops right after the path is settled. The choice can
  // then be read from the log without starting anything.
  Collectors none{};
  EXPECT_EQ(InitializeKestrix(none.registry, scripts_,
                              Resolve("script_path: /opt/file.bt\n", "", "/opt/given.bt"))
                .message(),
            "no Kestrix found in registered metrics");
  EXPECT_THAT(log_.Lines(), Contains("info: Checking bpftrace configuration - BpftracePath: "
                                     "/usr/bin/bpftrace, ScriptPath: /opt/given.bt"));
  // No warning means that the fallback to the configuration file was not taken.
  EXPECT_THAT(log_.At(Level::kWarning), IsEmpty());
}

TEST_F(CollectorInit, MissingScriptFile) {
  Collectors collectors{&scripts_};
  std::string script = dir_ / "missing.bt";
  // Unlike the errors in FailuresAreWrapped, this message has no "failed to initialize Kestrix: "
  // in front.
  EXPECT_EQ(InitializeKestrix(collectors.registry, scripts_,
                              Resolve("", testing::FakeBpftracePath(), script))
                .message(),
            "script file does not exist: " + script);
  // The order shows when the file is checked: after the collectors have been found in the registry
  // and the script has been announced.
  EXPECT_THAT(log_.At(Level::kInfo),
              ElementsAre("Checking bpftrace configuration - BpftracePath: " +
                              testing::FakeBpftracePath() + ", ScriptPath: " + script,
                          "Found Kestrix metric: *metrics.Kestrix",
                          "Initializing Kestrix with script: " + script));
  // bpftrace was never started.
  EXPECT_EQ(plain_.Text(), "");
}

TEST_F(CollectorInit, TheCollectorsMustBeAmongTheRegisteredOnes) {
  Other other;
  // scripts_ is still passed as an argument below, but it is not in the registry, and the registry
  // decides.
  Collectors elsewhere{&other};
  EXPECT_EQ(InitializeKestrix(elsewhere.registry, scripts_, Resolve("", "", "/opt/a.bt")).message(),
            "no Kestrix found in registered metrics");
  EXPECT_EQ(plain_.Text(), "") << "bpftrace was never started";
}

TEST_F(CollectorInit, StartsEveryScript) {
  // The script files hold a report in bpftrace's JSON output format instead of a bpftrace program,
  // for use with the fake bpftrace.
  const std::string report = R"({"type": "attached_probes", "data": {"probes": 4}})";
  std::string tcp = dir_.Write("tcp.bt", report);
  std::string udp = dir_.Write("udp.bt", report);
  Other other;
  // The script collectors are registered second, so the search has to go past a metric of another
  // kind.
  Collectors collectors{&other, &scripts_};
  // The returned error is false on success. The scripts come from the file's `scripts` list here,
  // with no script on the command line, and the first has variable definitions of its own.
  ASSERT_FALSE(InitializeKestrix(
      collectors.registry, scripts_,
      Resolve("scripts:\n  - path: " + tcp + "\n    var_defs: a:counter\n  - path: " + udp + "\n",
              testing::FakeBpftracePath())));
  EXPECT_THAT(log_.At(Level::kInfo), Contains("Found Kestrix metric: *metrics.Kestrix"));
  EXPECT_THAT(log_.At(Level::kInfo), Contains("Initializing Kestrix with script: " + udp));
  // The success message must be the last one at info level, after the messages about the scripts.
  EXPECT_EQ(log_.At(Level::kInfo).back(), "Kestrix initialized successfully");
  std::vector<metrics::Scripts::Member> members = scripts_.Members();
  // Asserted before the members are indexed. They keep the order of the file, and each is named
  // after its script without folder and extension: tcp.bt becomes "tcp".
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].collector->scriptName(), "tcp");
  EXPECT_EQ(members[1].collector->scriptName(), "udp");
}

TEST_F(CollectorInit, FailuresAreWrapped) {
  std::string script =
      dir_.Write("tcp.bt", R"({"type": "attached_probes", "data": {"probes": 4}})");
  Collectors collectors{&scripts_};
  // The script exists, so the check for a missing file passes and the failure comes from the
  // definitions: in "a:gauge" the part after the colon is not a known kind. Errors from this stage
  // get the "failed to initialize Kestrix: " prefix.
  EXPECT_EQ(InitializeKestrix(collectors.registry, scripts_,
                              Resolve("", testing::FakeBpftracePath(), script, "a:gauge"))
                .message(),
            R"(failed to initialize Kestrix: unknown variable definition: "gauge")");
  // A setting of the file that does not fit.
  EXPECT_EQ(
      InitializeKestrix(collectors.registry, scripts_,
                        Resolve("metrics:\n  - colour: red\n", testing::FakeBpftracePath(), script))
          .message(),
      "failed to initialize Kestrix: metrics: line 2: unknown key \"colour\"; an entry has "
      "variable, kind, labels, decode, help, max_series");
  // A lookup that fails for another reason than a missing file lets initialisation go on.
  metrics::Scripts other;
  Collectors others{&other};
  // The path goes through a regular file as if it were a folder, so the system answers "Not a
  // directory" instead of "No such file or directory". The bpftrace path does not exist either,
  // yet the error is about the script, so opening the script is what fails first.
  EXPECT_EQ(InitializeKestrix(others.registry, other,
                              Resolve("", "/nonexistent/bpftrace", script + "/below-a-file"))
                .message(),
            "failed to initialize Kestrix: open " + script + "/below-a-file: Not a directory");
}

}  // namespace
}  // namespace kestrix::server
