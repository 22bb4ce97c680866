// What a configuration resolves to: each half of the file with its own fault; the scripts, the
// one script of the top level as before or each entry of the `scripts` list with its own
// settings; and the lists that cannot run, refused with the line at fault.
#include "config/resolve.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kestrix::config {
namespace {

Resolved ResolveYaml(const char* yaml, Options options = {}) {
  if (options.bpftracePath.value.empty()) options.bpftracePath.value = "/usr/bin/bpftrace";
  return Resolve(options, ParseConfigFile("/etc/kestrix/kestrix.yaml", yaml));
}

TEST(ResolveScripts, EachEntryOfTheListWithItsOwnSettings) {
  Resolved r = ResolveYaml(
      "bpftrace_path: /opt/bpftrace\n"
      "scripts:\n"
      "  - path: /usr/sbin/biolatency.bt\n"
      "  - path: /etc/kestrix/runqlat.bt\n"
      "    var_defs: usecs:hist\n"
      "  - path: /etc/kestrix/opens.bt\n"
      "    metrics:\n"
      "      - variable: opens\n"
      "        labels: [comm]\n");
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_TRUE(r.scriptList);
  EXPECT_EQ(r.settings.BpftracePath, "/opt/bpftrace");
  ASSERT_EQ(r.scripts.size(), 3u);
  // An entry without definitions has them read from its script.
  EXPECT_EQ(r.scripts[0], (ScriptSettings{"/usr/sbin/biolatency.bt", "auto", {}}));
  EXPECT_EQ(r.scripts[1], (ScriptSettings{"/etc/kestrix/runqlat.bt", "usecs:hist", {}}));
  ASSERT_EQ(r.scripts[2].metrics.size(), 1u);
  EXPECT_EQ(r.scripts[2].metrics[0].variable, "opens");
  EXPECT_EQ(r.scripts[2].metrics[0].labels, std::vector<std::string>{"comm"});
}

TEST(ResolveScripts, TheOneScriptAsBefore) {
  Resolved r = ResolveYaml(
      "script_path: /etc/kestrix/tcp.bt\n"
      "var_defs: retrans:counter\n"
      "scripts: []\n");  // an empty list is no list
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_FALSE(r.scriptList);
  ASSERT_EQ(r.scripts.size(), 1u);
  EXPECT_EQ(r.scripts[0], (ScriptSettings{"/etc/kestrix/tcp.bt", "retrans:counter", {}}));
}

TEST(ResolveScripts, ListsThatCannotRun) {
  Options scriptOnCommandLine;
  scriptOnCommandLine.scriptPath = {"/tmp/x.bt", true};
  struct Case {
    const char* name;
    const char* yaml;
    Options options;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"two scripts of one name",
       "scripts:\n  - path: /a/biolatency.bt\n  - path: /b/biolatency.v2.bt\n",
       {},
       "scripts: line 3: /a/biolatency.bt and /b/biolatency.v2.bt are both named biolatency: "
       "their metrics would mix; rename one"},
      {"the list beside the one script",
       "script_path: /a/x.bt\nscripts:\n  - path: /a/y.bt\n",
       {},
       "scripts: give either the one script (script_path, var_defs, metrics, --script.path, "
       "--var.defs) or the list of scripts, not both"},
      {"the list beside --script.path", "scripts:\n  - path: /a/y.bt\n", scriptOnCommandLine,
       "scripts: give either the one script"},
      {"not a list", "scripts: /a/y.bt\n", {}, "scripts: line 1: expected a list of scripts, not "},
      {"an entry that is not a mapping",
       "scripts:\n  - /a/y.bt\n",
       {},
       "scripts: line 2: each entry must be a mapping (path: ...), not "},
      {"an entry without its path",
       "scripts:\n  - var_defs: a:counter\n",
       {},
       "scripts: line 2: an entry needs its path"},
      {"an unknown key",
       "scripts:\n  - path: /a/y.bt\n    vardefs: a\n",
       {},
       "scripts: line 3: unknown key \"vardefs\"; an entry has path, var_defs, metrics, max_cpu"},
      {"a path that is not a string",
       "scripts:\n  - path: [a]\n",
       {},
       "scripts: line 2: path must be a string, not "},
      {"an entry's metrics of the wrong form",
       "scripts:\n  - path: /a/y.bt\n    metrics:\n      - kind: counter\n",
       {},
       "metrics: line 4: "},
  };
  for (const Case& c : cases) {
    Resolved r = ResolveYaml(c.yaml, c.options);
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_TRUE(r.error.message().starts_with(c.error)) << c.name << ": " << r.error.message();
    EXPECT_TRUE(r.scripts.empty()) << c.name;
    EXPECT_TRUE(r.scriptList) << c.name;  // not taken for a missing script
  }
}

// The bound on the wait for a child's probe report: the command line when it gave one, else the
// file, else 60s; a value that is not a duration above 0 stops the start (and a reload), with the
// scripts still resolved for the configuration check.
TEST(ResolveAttachTimeout, TheCommandLineTheFileOrTheDefault) {
  using std::chrono::milliseconds;
  Options given;
  given.attachTimeout = {std::chrono::seconds(5), true};
  Options defaulted;  // as the parser leaves it when the option is not given
  struct Case {
    const char* name;
    std::string yaml;
    Options options;
    milliseconds want;
  };
  const std::vector<Case> cases = {
      {"nothing said", "script_path: /a/x.bt\n", defaulted, milliseconds(60000)},
      {"the file", "script_path: /a/x.bt\nattach_timeout: 1m30s\n", defaulted, milliseconds(90000)},
      {"the file, with a list", "attach_timeout: 250ms\nscripts:\n  - path: /a/y.bt\n", defaulted,
       milliseconds(250)},
      {"the command line over the file", "script_path: /a/x.bt\nattach_timeout: 1m\n", given,
       milliseconds(5000)},
      {"the command line over a bad file value", "script_path: /a/x.bt\nattach_timeout: [1]\n",
       given, milliseconds(5000)},
      {"less than a millisecond is one", "script_path: /a/x.bt\nattach_timeout: 10us\n", defaulted,
       milliseconds(1)},
  };
  for (const Case& c : cases) {
    Resolved r = ResolveYaml(c.yaml.c_str(), c.options);
    EXPECT_FALSE(r.error) << c.name << ": " << r.error.message();
    EXPECT_EQ(r.attachTimeout, c.want) << c.name;
  }
}

TEST(ResolveAttachTimeout, ValuesThatCannotBound) {
  Options zero;
  zero.attachTimeout = {std::chrono::nanoseconds(0), true};
  struct Case {
    const char* name;
    std::string yaml;
    Options options;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a number without its unit",
       "attach_timeout: 30\n",
       {},
       "attach_timeout: expected a duration such as 30s, not an integer"},
      {"a list",
       "attach_timeout: [30s]\n",
       {},
       "attach_timeout: expected a duration such as 30s, not a sequence"},
      {"not a duration",
       "attach_timeout: soon\n",
       {},
       "attach_timeout: time: invalid duration \"soon\""},
      {"zero", "attach_timeout: 0s\n", {}, "attach_timeout: must be a duration above 0, not 0s"},
      {"negative",
       "attach_timeout: -1m\n",
       {},
       "attach_timeout: must be a duration above 0, not -60s"},
      {"zero on the command line", "", zero,
       "--bpftrace.attach-timeout: must be a duration above 0, not 0s"},
      {"given twice",
       "attach_timeout: 1s\nattach_timeout: 2s\n",
       {},
       "yaml: line 3: mapping key \"attach_timeout\" already defined at line 2"},
  };
  for (const Case& c : cases) {
    Resolved r = ResolveYaml(("script_path: /a/x.bt\n" + c.yaml).c_str(), c.options);
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.error.message(), c.error) << c.name;
    // The scripts are still known: the configuration check goes on with them.
    EXPECT_EQ(r.scripts.size(), 1u) << c.name;
  }
  // An error about the scripts comes first.
  Resolved both = ResolveYaml("attach_timeout: 0s\nscripts: /a/y.bt\n");
  EXPECT_TRUE(both.error.message().starts_with("scripts: line 2: ")) << both.error.message();
}

// A ceiling for every script at the top level, which an entry's own replaces and a null lifts.
TEST(ResolveMaxCpu, TheEntrysOwnOrTheTopLevels) {
  const CpuCeiling two{0.02, "2%"};
  const CpuCeiling half{0.005, "0.5%"};
  Resolved list = ResolveYaml(
      "max_cpu: 2%\n"
      "scripts:\n"
      "  - path: /a/x.bt\n"
      "  - path: /a/y.bt\n"
      "    max_cpu: 0.5%\n"
      "  - path: /a/z.bt\n"
      "    max_cpu: ~\n");
  ASSERT_FALSE(list.error) << list.error.message();
  EXPECT_EQ(list.maxCpu, two);
  ASSERT_EQ(list.scripts.size(), 3u);
  EXPECT_EQ(list.scripts[0].maxCpu, two);
  EXPECT_EQ(list.scripts[1].maxCpu, half);
  EXPECT_EQ(list.scripts[2].maxCpu, std::nullopt);

  Resolved one = ResolveYaml("script_path: /a/x.bt\nmax_cpu: 0.5%\n");
  ASSERT_FALSE(one.error) << one.error.message();
  ASSERT_EQ(one.scripts.size(), 1u);
  EXPECT_EQ(one.scripts[0].maxCpu, half);

  // Unset: no ceiling.
  Resolved none = ResolveYaml("scripts:\n  - path: /a/x.bt\n");
  EXPECT_EQ(none.maxCpu, std::nullopt);
  EXPECT_EQ(none.scripts[0].maxCpu, std::nullopt);
}

TEST(ResolveMaxCpu, ValuesThatAreNoCeiling) {
  const struct {
    const char* name;
    const char* yaml;
    const char* error;
  } cases[] = {
      {"a number without its sign", "script_path: /a/x.bt\nmax_cpu: 2\n",
       "max_cpu: expected a share of one CPU such as 2% or 0.5%, not \"2\""},
      {"a list", "script_path: /a/x.bt\nmax_cpu: [2%]\n",
       "max_cpu: expected a share of one CPU such as 2% or 0.5%, not a sequence"},
      {"negative", "script_path: /a/x.bt\nmax_cpu: -1%\n",
       "max_cpu: expected a share of one CPU such as 2% or 0.5%, not \"-1%\""},
      {"zero", "script_path: /a/x.bt\nmax_cpu: 0%\n", "max_cpu: must be above 0%, not \"0%\""},
      {"an entry's", "scripts:\n  - path: /a/x.bt\n    max_cpu: 2\n",
       "scripts: line 3: max_cpu: expected a share of one CPU such as 2% or 0.5%, not \"2\""},
      {"an entry's mapping", "scripts:\n  - path: /a/x.bt\n    max_cpu: {a: 1}\n",
       "scripts: line 3: max_cpu: expected a share of one CPU such as 2% or 0.5%, not a mapping"},
      {"the top level's, with a list", "max_cpu: 2\nscripts:\n  - path: /a/x.bt\n",
       "max_cpu: expected a share of one CPU such as 2% or 0.5%, not \"2\""},
      {"given twice", "script_path: /a/x.bt\nmax_cpu: 1%\nmax_cpu: 2%\n",
       "yaml: line 3: mapping key \"max_cpu\" already defined at line 2"},
  };
  for (const auto& c : cases) {
    Resolved r = ResolveYaml(c.yaml);
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.error.message(), c.error) << c.name;
  }
  // Beyond every CPU of the host.
  const std::string most = fmt::format("{}%", 100 * HostCpus() + 1);
  Resolved beyond = ResolveYaml(("script_path: /a/x.bt\nmax_cpu: " + most + "\n").c_str());
  ASSERT_TRUE(beyond.error);
  EXPECT_TRUE(beyond.error.message().starts_with("max_cpu: must be at most "))
      << beyond.error.message();
}

// Each half of the file stands on its own: a fault in one leaves the other as the file gives it,
// and is told beside the half it concerns.
TEST(ResolveTheFile, EachHalfWithItsOwnFault) {
  const struct {
    const char* name;
    ConfigFile file;
    errors::Code fileError, commonError, settingsError;
    int64_t port;              // the common half's
    const char* bpftracePath;  // the settings', after the command line's default
    const char* logSize;       // the log size's error; "" for none
  } cases[] = {
      {"both good",
       ParseConfigFile("/k.yaml", "port: 9100\nbpftrace_path: /opt/bt\nscript_path: /a.bt\n"),
       errors::Code::kOk, errors::Code::kOk, errors::Code::kOk, 9100, "/opt/bt", ""},
      {"a common value of the wrong kind",
       ParseConfigFile("/k.yaml", "port: \"9100\"\nbpftrace_path: /opt/bt\n"), errors::Code::kOk,
       errors::Code::kUnknown, errors::Code::kOk, 8080, "/opt/bt", ""},
      {"a log size that is no size",
       ParseConfigFile("/k.yaml", "log:\n  max_size: 10 parsecs\nbpftrace_path: /opt/bt\n"),
       errors::Code::kOk, errors::Code::kOk, errors::Code::kOk, 8080, "/opt/bt",
       "unhandled size name: parsecs"},
      {"not YAML", ParseConfigFile("/k.yaml", "port: [\n"), errors::Code::kInvalid,
       errors::Code::kOk, errors::Code::kInvalid, 8080, "/usr/bin/bpftrace", ""},
      {"not there", ReadConfigFile("/nonexistent/k.yaml"), errors::Code::kUnavailable,
       errors::Code::kOk, errors::Code::kUnavailable, 8080, "/usr/bin/bpftrace", ""},
  };
  for (const auto& c : cases) {
    Options options;
    options.bpftracePath.value = "/usr/bin/bpftrace";
    const Resolved r = Resolve(options, c.file);
    EXPECT_EQ(r.fileError.code(), c.fileError) << c.name << ": " << r.fileError.message();
    EXPECT_EQ(r.commonError.code(), c.commonError) << c.name << ": " << r.commonError.message();
    EXPECT_EQ(r.fileSettingsError.code(), c.settingsError)
        << c.name << ": " << r.fileSettingsError.message();
    EXPECT_EQ(r.common.Port, c.port) << c.name;
    EXPECT_EQ(r.settings.BpftracePath, c.bpftracePath) << c.name;
    EXPECT_EQ(r.logMaxBytes.error().message(), c.logSize) << c.name;
  }
}

// Without a script to run, the one script is still there for the check to look at, with the
// definitions the command line gave.
TEST(ResolveScripts, TheOneScriptStaysWhenItCannotRun) {
  Options options;
  options.varDefs = {"c:counter", true};
  Resolved r = ResolveYaml("metrics:\n  - variable: c\n    help: Calls\n", options);
  EXPECT_TRUE(r.error.IsNotFound()) << r.error.message();
  ASSERT_EQ(r.scripts.size(), 1u);
  EXPECT_EQ(r.scripts[0].path, "");
  EXPECT_EQ(r.scripts[0].varDefs, "c:counter");
  EXPECT_EQ(r.scripts[0].metrics.size(), 1u);
}

// Every key kestrix reads, in its place: a file that uses them all is warned of nothing.
constexpr const char* kEveryKey =
    "address: 127.0.0.1\n"
    "port: 9100\n"
    "metricsPath: /metrics\n"
    "log:\n"
    "  level: info\n"
    "  log_path: /var/log/kestrix.log\n"
    "  max_size: 10MB\n"
    "  max_age: 24h\n"
    "bpftrace_path: /usr/bin/bpftrace\n"
    "script_path: /etc/kestrix/tcp.bt\n"
    "var_defs: retrans:countermap\n"
    "insecure: false\n"
    "attach_timeout: 30s\n"
    "max_cpu: 2%\n"
    "metrics:\n"
    "  - variable: retrans\n"
    "    labels: [comm]\n";

// A key that nothing reads is a warning with its line, and changes nothing else: the file is read
// as it would be without it.
TEST(ResolveWarnings, KeysNothingReadsWithTheirLines) {
  const std::string at = "config: /etc/kestrix/kestrix.yaml:";
  const struct {
    const char* name;
    std::string yaml;
    std::vector<std::string> warnings;
  } cases[] = {
      {"every key in its place", kEveryKey, {}},
      {"a list of scripts",
       "scripts:\n  - path: /a/x.bt\n    var_defs: c\n    metrics:\n      - variable: c\n",
       {}},
      {"an empty file", "", {}},
      {"comments only", "# nothing yet\n", {}},
      {"a misspelt key of log",
       "port: 9100\nlog:\n  levl: info\n",
       {at + "3: unknown key \"levl\" in log"}},
      {"misspelt keys of the top level",
       "metrics_path: /m\nport: 9100\nvar_def: c:counter\nscirpts:\n  - path: /a/x.bt\n",
       {at + "1: unknown key \"metrics_path\" at the top level",
        at + "3: unknown key \"var_def\" at the top level",
        at + "4: unknown key \"scirpts\" at the top level"}},
      {"each misspelt key of the bpftrace settings",
       "bpftrace-path: /opt/bt\nscript: /a/x.bt\nvardefs: c\ninsecur: true\nattach_timout: 1s\n",
       {at + "1: unknown key \"bpftrace-path\" at the top level",
        at + "2: unknown key \"script\" at the top level",
        at + "3: unknown key \"vardefs\" at the top level",
        at + "4: unknown key \"insecur\" at the top level",
        at + "5: unknown key \"attach_timout\" at the top level"}},
      {"in the order of the file, nested keys in their place",
       "adress: ::1\nlog:\n  level: info\n  logpath: /tmp/k.log\n  max_size: 1MB\n"
       "  maxage: 1h\nmetric: []\n",
       {at + "1: unknown key \"adress\" at the top level", at + "4: unknown key \"logpath\" in log",
        at + "6: unknown key \"maxage\" in log",
        at + "7: unknown key \"metric\" at the top level"}},
      {"a key of log at the top level, and one of the top level in log",
       "level: info\nlog:\n  port: 9100\n",
       {at + "1: unknown key \"level\" at the top level", at + "3: unknown key \"port\" in log"}},
      {"a key of an entry of scripts at the top level",
       "path: /a/x.bt\n",
       {at + "1: unknown key \"path\" at the top level"}},
      {"keys that are not names",
       "? [a, b]\n: 1\n9: x\n",
       {at + "1: unknown key \"[a, b]\" at the top level",
        at + "3: unknown key \"9\" at the top level"}},
      {"a key given twice, each time",
       "log:\n  levl: info\n  levl: warn\n",
       {at + "2: unknown key \"levl\" in log", at + "3: unknown key \"levl\" in log"}},
      // A log that is no mapping has no keys: it is the common half's error.
      {"a log that is no mapping", "log: [levl]\n", {}},
  };
  for (const auto& c : cases) {
    const Resolved r = ResolveYaml(c.yaml.c_str());
    EXPECT_EQ(r.warnings, c.warnings) << c.name;
  }
}

TEST(ResolveWarnings, TheRestOfTheFileAppliesAsWithoutTheKey) {
  const Resolved typo = ResolveYaml(
      "port: 9100\nlog:\n  levl: info\n  log_path: /tmp/k.log\nmetrics_path: /m\n"
      "script_path: /a/x.bt\nvar_defs: c:counter\n");
  const Resolved without = ResolveYaml(
      "port: 9100\nlog:\n  log_path: /tmp/k.log\nscript_path: /a/x.bt\n"
      "var_defs: c:counter\n");
  EXPECT_EQ(typo.warnings.size(), 2u);
  EXPECT_TRUE(without.warnings.empty());
  EXPECT_FALSE(typo.error) << typo.error.message();
  EXPECT_FALSE(typo.commonError) << typo.commonError.message();
  EXPECT_EQ(typo.common.Port, without.common.Port);
  EXPECT_EQ(typo.common.MetricsPath, "/metrics");
  EXPECT_EQ(typo.common.Logging.Level, without.common.Logging.Level);
  EXPECT_EQ(typo.common.Logging.LogPath, "/tmp/k.log");
  EXPECT_EQ(typo.scripts, without.scripts);

  // A fault elsewhere stays what it was, and the keys are warned of beside it.
  const Resolved both = ResolveYaml(
      "port: \"9100\"\nlevl: info\nscripts:\n  - path: /a/x.bt\n"
      "    colour: red\n");
  EXPECT_TRUE(both.commonError);
  EXPECT_EQ(
      both.error.message(),
      "scripts: line 5: unknown key \"colour\"; an entry has path, var_defs, metrics, max_cpu");
  EXPECT_EQ(both.warnings, std::vector<std::string>{"config: /etc/kestrix/kestrix.yaml:2: "
                                                    "unknown key \"levl\" at the top level"});
  // A file that gives nothing has no keys to warn of.
  EXPECT_TRUE(ResolveYaml("levl: [\n").warnings.empty());
  EXPECT_TRUE(Resolve({}, ReadConfigFile("/nonexistent/k.yaml")).warnings.empty());
}

}  // namespace
}  // namespace kestrix::config
