// What a configuration resolves to: each half of the file with its own fault; the scripts, the
// one script of the top level as before or each entry of the `scripts` list with its own
// settings; and the lists that cannot run, refused with the line at fault.
#include "config/resolve.hpp"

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
       "scripts: line 3: unknown key \"vardefs\"; an entry has path, var_defs, metrics"},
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

}  // namespace
}  // namespace kestrix::config
