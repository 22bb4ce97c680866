// `kestrix --config.check` as an operator (or the unit's ExecStartPre) runs it: one line per
// finding on standard output, exit status 0 when all is well and 1 otherwise, and nothing
// served, no log file or log folder written, no copy of the script and no bpftrace left behind.
// Most cases run on a small stand-in for bpftrace that records how it was asked to check the
// script; the version case on the fake bpftrace; and the real bpftrace checks real scripts where
// it can run.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "e2e/harness.hpp"

namespace kestrix::e2e {
namespace {

// What bpftrace does in the check, beside telling its version: it records the arguments of its
// checking run, writes the ELF file it is asked for, and refuses a script that holds "REFUSE".
std::string CheckStubBody(const fs::path& argsFile) {
  return "echo \"$*\" > '" + argsFile.string() +
         "'\n"
         "prev=; for a; do\n"
         "  if [ \"$prev\" = --emit-elf ]; then : > \"$a\"; fi\n"
         "  prev=$a\n"
         "done\n"
         "if grep -q REFUSE \"$prev\"; then\n"
         "  echo \"$prev:1:1-7: ERROR: syntax error, unexpected REFUSE\" >&2; exit 1\n"
         "fi\n";
}

// Whether `line` is one of the host check's, which tell of the machine the test runs on.
bool IsHostLine(const std::string& line) {
  return line.starts_with("host: ") || line.starts_with("warning: host: ") ||
         line.starts_with("error: host: ");
}

// The lines of `text`, without the host check's (HostLines has those).
std::vector<std::string> CheckLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!IsHostLine(line)) lines.push_back(line);
  }
  return lines;
}

// The host check's lines of `text`.
std::vector<std::string> HostLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (IsHostLine(line)) lines.push_back(line);
  }
  return lines;
}

// The one host line about `name` ("tracefs", "kprobes", ...), with its "warning: " or "error: ";
// empty when there is not exactly one.
std::string HostLine(const std::string& text, const std::string& name) {
  std::string found;
  for (const std::string& line : HostLines(text)) {
    if (line.find("host: " + name + ": ") == std::string::npos) continue;
    if (!found.empty()) return {};
    found = line;
  }
  return found;
}

// Whether `line` is `want`, or starts with it when `want` ends with "...".
bool CheckLineMatches(const std::string& line, const std::string& want) {
  // The three dots are cut off and the rest is a prefix: "yaml: ..." accepts whatever follows
  // "yaml: ". It serves for messages of which the table fixes only the start.
  if (want.ends_with("...")) return line.starts_with(want.substr(0, want.size() - 3));
  return line == want;
}

struct CheckRun {
  // Stays -1 when kestrix did not end in time or a signal ended it, so such a run matches neither
  // of the statuses the tests expect, 0 and 1.
  int status = -1;
  std::string out;
  std::string err;
};

class ConfigCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Chosen before WriteConfig puts it into the file. Check asks on this same port to see that
    // nothing answers.
    port_ = FreePort();
    fs::create_directories(dir_ / "run");
    // The copy of the script goes where systemd's RuntimeDirectory would be.
    ::setenv("RUNTIME_DIRECTORY", (dir_ / "run").c_str(), 1);
    good_ = dir_ / "good.bt";
    WriteFile(good_, "tracepoint:syscalls:sys_enter_openat { @c = count(); }\n");
    // The word REFUSE is what the stub greps for. It still names @c, so the definitions of the
    // default configuration fit this script too and bpftrace's refusal is the only error.
    refused_ = dir_ / "refused.bt";
    WriteFile(refused_, "REFUSE { @c = count(); }\n");
    config_ = dir_ / "kestrix.yaml";
    WriteConfig("script_path: " + good_.string() + "\nvar_defs: c:counter\n");
  }

  // The environment belongs to the whole test program, and each kestrix started later would
  // inherit what is left in it.
  void TearDown() override {
    ::unsetenv("RUNTIME_DIRECTORY");
    ::unsetenv("FAKE_BPFTRACE_VERSION");
  }

  // The configuration file: the port and the log file, and `rest`.
  void WriteConfig(const std::string& rest) {
    WriteFile(config_, "port: " + std::to_string(port_) +
                           "\nlog:\n  log_path: " + (dir_ / "logs/kestrix.log") + "\n" + rest);
  }

  // A stand-in bpftrace of `version`, in a file of its own.
  fs::path Stub(const std::string& version) {
    return WriteShellBpftrace(dir_ / ("bpftrace-" + version), CheckStubBody(dir_ / "args.txt"),
                              version);
  }

  // The check with `args`, run by `wrapper` when there is one (see StartKestrix).
  CheckRun Check(std::vector<std::string> args, const std::vector<std::string>& wrapper = {}) {
    args.insert(args.begin(), "--config.check");
    fs::path work = dir_ / ("work" + std::to_string(++runs_));
    fs::create_directories(work);
    std::unique_ptr<KestrixProcess> started = StartKestrix(args, work, wrapper);
    KestrixProcess& kestrix = *started;
    std::optional<int> status = kestrix.WaitExit(120s);
    CheckRun run;
    run.out = kestrix.Stdout();
    run.err = kestrix.Stderr();
    EXPECT_TRUE(status) << "the check did not end";
    if (status && WIFEXITED(*status)) run.status = WEXITSTATUS(*status);
    // Nothing served, nothing written, nothing left behind.
    EXPECT_EQ(run.out.find("Listening and serving"), std::string::npos) << run.out;
    EXPECT_FALSE(HttpRequest(port_, "GET", "/healthz", {}, 1s));
    EXPECT_FALSE(fs::exists(dir_ / "logs"));
    EXPECT_TRUE(fs::is_empty(dir_ / "run"));
    return run;
  }

  // Compares the findings in order, one for one. Only standard output counts; standard error is
  // printed to help when the numbers differ.
  void ExpectLines(const CheckRun& run, const std::vector<std::string>& want,
                   const std::string& name) {
    std::vector<std::string> got = CheckLines(run.out);
    // Guards the loop below, which indexes `want` by the size of `got`. ASSERT leaves this helper
    // only, so a test that calls it for several rows goes on to the next.
    ASSERT_EQ(got.size(), want.size()) << name << "\n" << run.out << run.err;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(CheckLineMatches(got[i], want[i]))
          << name << ": line " << i << "\n  got:  " << got[i] << "\n  want: " << want[i];
    }
  }

  TempDir dir_;
  int port_ = 0;
  int runs_ = 0;
  fs::path good_;
  fs::path refused_;
  fs::path config_;
};

TEST_F(ConfigCheck, FindingsAndExitStatus) {
  const fs::path stub017 = Stub("0.17.0");
  const fs::path stub023 = Stub("0.23.5");
  const std::string cfg = config_.string();
  const std::string good = good_.string();
  const std::string use017 = "--bpftrace.path=" + stub017.string();
  const std::string bpftrace017 = "bpftrace: v0.17.0 at " + stub017.string();
  WriteFile(dir_ / "web.yml", "no_such_key: 1\n");
  WriteFile(dir_ / "broken.yaml", "port: [\n");
  WriteFile(dir_ / "typo.yaml", "port: " + std::to_string(port_) + "\nlog:\n  levl: info\n" +
                                    "script_path: " + good + "\nvar_defs: c:counter\n");
  WriteFile(dir_ / "list.yaml", "scripts:\n  - path: " + good +
                                    "\n    var_defs: c\n  - path: " + (dir_ / "auto.bt") + "\n");
  WriteFile(dir_ / "twice.yaml",
            "scripts:\n  - path: " + good + "\n  - path: " + (dir_ / "other/good.bt") + "\n");
  WriteFile(dir_ / "auto.bt",
            "tracepoint:syscalls:sys_enter_openat { @c = count(); @[comm] = count(); "
            "@start[tid] = nsecs; }\n"
            "tracepoint:syscalls:sys_exit_openat { delete(@start[tid]); }\n");

  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* fakeVersion;  // run on the fake bpftrace playing this version
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {"good, bpftrace 0.17",
       {"-c", cfg, use017},
       nullptr,
       0,
       {"config: " + cfg, "script: " + good, "variables: @c as bpftrace_good_c", bpftrace017,
        "script: " + good + " compiles (bpftrace --emit-elf)"}},
      {"good, bpftrace 0.23",
       {"-c", cfg, "--bpftrace.path=" + stub023.string()},
       nullptr,
       0,
       {"config: " + cfg, "script: " + good, "variables: @c as bpftrace_good_c",
        "bpftrace: v0.23.5 at " + stub023.string(),
        "script: " + good + " compiles (bpftrace --dry-run)"}},
      {"no script path",
       {"-c", dir_ / "absent.yaml", use017, "--var.defs=c"},
       nullptr,
       1,
       {"warning: config: open " + (dir_ / "absent.yaml") +
            ": No such file or directory; the defaults and the command line apply",
        "error: script path is required, provide it via --script.path flag or script_path in "
        "config file",
        "variables: @c as bpftrace_c", bpftrace017}},
      {"a missing script",
       {"-c", cfg, use017, "--script.path=" + (dir_ / "nope.bt")},
       nullptr,
       1,
       {"config: " + cfg, "error: script file does not exist: " + (dir_ / "nope.bt"),
        "variables: @c as bpftrace_nope_c", bpftrace017}},
      {"bad definitions",
       {"-c", cfg, use017, "--var.defs=c:counter,d:gauge"},
       nullptr,
       1,
       {"config: " + cfg, "script: " + good,
        "error: variables: unknown variable definition: \"gauge\"", bpftrace017,
        "script: " + good + " compiles (bpftrace --emit-elf)"}},
      {"definitions read from the script",
       {"-c", cfg, use017, "--script.path=" + (dir_ / "auto.bt"), "--var.defs=auto"},
       nullptr,
       0,
       {"config: " + cfg, "script: " + (dir_ / "auto.bt"),
        "variables: @ as bpftrace_auto, @c as bpftrace_auto_c",
        "definitions read from the script: var_defs: \"@:countermap,c:counter\"",
        "left out: @start: the script deletes its keys: state kept per event, not a measure",
        bpftrace017, "script: " + (dir_ / "auto.bt") + " compiles (bpftrace --emit-elf)"}},
      {"a variable the script does not name",
       {"-c", cfg, use017, "--var.defs=c:counter,d"},
       nullptr,
       0,
       {"config: " + cfg, "script: " + good,
        "variables: @c as bpftrace_good_c, @d as bpftrace_good_d",
        "warning: the script does not name @d: the variable never has a value", bpftrace017,
        "script: " + good + " compiles (bpftrace --emit-elf)"}},
      {"a script bpftrace refuses",
       {"-c", cfg, use017, "--script.path=" + refused_.string()},
       nullptr,
       1,
       {"config: " + cfg, "script: " + refused_.string(), "variables: @c as bpftrace_refused_c",
        bpftrace017,
        "error: script: " + refused_.string() + ":1:1-7: ERROR: syntax error, unexpected REFUSE",
        "error: script: bpftrace --emit-elf refuses " + refused_.string() +
            " (exit status 1); its messages are on standard error"}},
      {"an unreadable version",
       {"-c", cfg, "--bpftrace.path=" + FakeBpftrace().string()},
       "banana",
       1,
       {"config: " + cfg, "script: " + good, "variables: @c as bpftrace_good_c",
        "error: bpftrace: unreadable answer to " + FakeBpftrace().string() +
            " --version: \"bpftrace vbanana\""}},
      {"a configuration file that does not parse",
       {"-c", dir_ / "broken.yaml", use017, "--script.path=" + good, "--var.defs=c"},
       nullptr,
       1,
       {"error: config: " + (dir_ / "broken.yaml") + ": yaml: ...", "script: " + good,
        "variables: @c as bpftrace_good_c", bpftrace017,
        "script: " + good + " compiles (bpftrace --emit-elf)"}},
      {"a misspelt key, which changes nothing else",
       {"-c", (dir_ / "typo.yaml"), use017},
       nullptr,
       0,
       {"config: " + (dir_ / "typo.yaml"),
        "warning: config: " + (dir_ / "typo.yaml") + ":3: unknown key \"levl\" in log",
        "script: " + good, "variables: @c as bpftrace_good_c", bpftrace017,
        "script: " + good + " compiles (bpftrace --emit-elf)"}},
      {"a list of scripts",
       {"-c", dir_ / "list.yaml", use017},
       nullptr,
       0,
       {"config: " + (dir_ / "list.yaml"), "script: " + good, "variables: @c as bpftrace_good_c",
        "script: " + (dir_ / "auto.bt"), "variables: @ as bpftrace_auto, @c as bpftrace_auto_c",
        "definitions read from the script: var_defs: \"@:countermap,c:counter\"",
        "left out: @start: the script deletes its keys: state kept per event, not a measure",
        bpftrace017, "script: " + good + " compiles (bpftrace --emit-elf)",
        "script: " + (dir_ / "auto.bt") + " compiles (bpftrace --emit-elf)"}},
      {"two scripts of one name",
       {"-c", dir_ / "twice.yaml", use017},
       nullptr,
       1,
       {"config: " + (dir_ / "twice.yaml"),
        "error: config: " + (dir_ / "twice.yaml") + ": scripts: line 3: " + good + " and " +
            (dir_ / "other/good.bt") + " are both named good: their metrics would mix; rename one",
        bpftrace017}},
      {"a web configuration that does not load",
       {"-c", cfg, use017, "--web.config.file=" + (dir_ / "web.yml")},
       nullptr,
       1,
       {"config: " + cfg, "error: web configuration: " + (dir_ / "web.yml") + ": ...",
        "script: " + good, "variables: @c as bpftrace_good_c", bpftrace017,
        "script: " + good + " compiles (bpftrace --emit-elf)"}},
  };
  for (const auto& c : cases) {
    if (c.fakeVersion) {
      ::setenv("FAKE_BPFTRACE_VERSION", c.fakeVersion, 1);
    } else {
      ::unsetenv("FAKE_BPFTRACE_VERSION");
    }
    fs::remove(dir_ / "args.txt");
    CheckRun run = Check(c.args);
    EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.out << run.err;
    ExpectLines(run, c.lines, c.name);
    if (c.status != 0) {
      EXPECT_NE(run.err.find("the configuration check found "), std::string::npos) << c.name << "\n"
                                                                                   << run.err;
    }
  }
}

// Settings of single variables that their script cannot honour: the same error from the check
// and at start, where kestrix ends before it serves.
TEST_F(ConfigCheck, BadMetricSettingsFailTheCheckAndTheStart) {
  // @opens has a key of two fields, comm and pid, and @lat has no key. The first three settings
  // below clash with exactly that: three labels for two fields, a number's decoding for a text, a
  // series limit on a map without a key.
  const fs::path script = dir_ / "opens.bt";
  // A script kestrix reads, and a scenario the fake bpftrace plays (it skips the probe's line).
  WriteFile(
      script,
      "tracepoint:syscalls:sys_enter_openat { @opens[comm, pid] = count(); @lat = hist(1); }\n"
      R"({"type": "attached_probes", "data": {"probes": 1}})"
      "\n");
  const struct {
    const char* metrics;
    std::string error;  // as --config.check reports it
  } cases[] = {
      {"  - variable: opens\n    labels: [comm, pid, fd]\n",
       "error: variables: metrics: line 7: 3 labels for @opens, whose key has 2 fields: comm, pid"},
      {"  - variable: opens\n    labels: [comm, pid]\n    decode: {comm: cgroup}\n",
       "error: variables: metrics: line 7: decode: comm of @opens holds comm, not a number: it "
       "cannot be decoded as cgroup"},
      {"  - variable: lat\n    max_series: 10\n",
       "error: variables: metrics: line 7: @lat is served as hist, which has no key: labels, "
       "decode and max_series are for keyed maps"},
      {"  - variable: opens\n    colour: red\n",
       "error: config: " + config_.string() +
           ": metrics: line 8: unknown key \"colour\"; an "
           "entry has variable, kind, labels, decode, help, max_series"},
  };
  for (const auto& c : cases) {
    WriteConfig("script_path: " + script.string() + "\nvar_defs: auto\nmetrics:\n" + c.metrics);
    CheckRun checked =
        Check({"-c", config_.string(), "--bpftrace.path=" + Stub("0.17.0").string()});
    EXPECT_EQ(checked.status, 1) << c.metrics << checked.out << checked.err;
    // The newline makes sure the message ends where the table says, with nothing added.
    EXPECT_NE(checked.out.find(c.error + "\n"), std::string::npos) << checked.out;

    fs::path work = dir_ / ("start" + std::to_string(++runs_));
    fs::create_directories(work);
    // The start gets the fake bpftrace, as the stub only answers a check and exits, while the fake
    // plays the scenario written in the script. No --config.check here: this is an ordinary start.
    KestrixProcess kestrix({"-c", config_.string(), "--bpftrace.path=" + FakeBpftrace().string()},
                           work);
    std::optional<int> status = kestrix.WaitExit(30s);
    ASSERT_TRUE(status) << c.metrics;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << kestrix.Stderr();
    // The error's own words, past where the check puts them.
    const std::string words = c.error.substr(c.error.find("metrics: line"));
    EXPECT_NE(kestrix.Stderr().find("failed to initialize Kestrix: " + words), std::string::npos)
        << kestrix.Stderr();
    // An ordinary start may write its log, and the next Check expects the logs folder to be
    // absent.
    fs::remove_all(dir_ / "logs");
  }
}

// What stops the start fails the check, in the same words: the two are one start-up over one
// resolution of the settings.
TEST_F(ConfigCheck, FailsWhereTheStartFails) {
  const std::string good = good_.string();
  WriteFile(dir_ / "web.yml", "no_such_key: 1\n");
  const struct {
    const char* name;
    std::string rest;               // of the configuration file
    std::vector<std::string> args;  // besides -c and --bpftrace.path
    std::string words;              // in the check's output and the start's standard error
  } cases[] = {
      {"a log size that is no size",
       "  max_size: lots\nscript_path: " + good + "\n",
       {},
       "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"no script", "", {}, "script path is required"},
      {"a script that is not there",
       "script_path: " + (dir_ / "nope.bt") + "\n",
       {},
       "script file does not exist: " + (dir_ / "nope.bt")},
      {"an attach timeout of 0",
       "script_path: " + good + "\nattach_timeout: 0s\n",
       {},
       "attach_timeout: must be a duration above 0"},
      {"a CPU ceiling without its sign",
       "scripts:\n  - path: " + good + "\n    max_cpu: 2\n",
       {},
       "scripts: line 6: max_cpu: expected a share of one CPU such as 2% or 0.5%, not \"2\""},
      {"two scripts of one name",
       "scripts:\n  - path: " + good + "\n  - path: " + (dir_ / "other/good.bt") + "\n",
       {},
       "are both named good: their metrics would mix; rename one"},
      {"a web configuration that does not load",
       "script_path: " + good + "\n",
       {"--web.config.file=" + (dir_ / "web.yml")},
       dir_ / "web.yml"},
  };
  for (const auto& c : cases) {
    WriteConfig(c.rest);
    std::vector<std::string> args = {"-c", config_.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());

    std::vector<std::string> check = args;
    check.push_back("--bpftrace.path=" + Stub("0.17.0").string());
    CheckRun checked = Check(check);
    EXPECT_EQ(checked.status, 1) << c.name << "\n" << checked.out << checked.err;
    EXPECT_NE(checked.out.find(c.words), std::string::npos) << c.name << "\n" << checked.out;

    std::vector<std::string> start = args;
    start.push_back("--bpftrace.path=" + FakeBpftrace().string());
    fs::path work = dir_ / ("start" + std::to_string(++runs_));
    fs::create_directories(work);
    KestrixProcess kestrix(start, work);
    std::optional<int> status = kestrix.WaitExit(30s);
    ASSERT_TRUE(status) << c.name;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << c.name << kestrix.Stderr();
    EXPECT_NE(kestrix.Stderr().find(c.words), std::string::npos) << c.name << "\n"
                                                                 << kestrix.Stderr();
    fs::remove_all(dir_ / "logs");
  }
}

TEST_F(ConfigCheck, BpftraceChecksThePreparedCopy) {
  // bpftrace is given the copy set-up would run (beside it, for 0.17, the ELF file it writes),
  // with the script's own folder for its includes; both are gone afterwards (Check looks).
  const std::string run = dir_ / "run";
  const struct {
    const char* version;
    std::string pattern;
  } cases[] = {
      {"0.17.0", "-f json -I " + dir_.path().string() + " --emit-elf " + run +
                     "/kestrix-[^/ ]+/good\\.bt\\.elf " + run + "/kestrix-[^/ ]+/good\\.bt\n"},
      {"0.23.5",
       "-f json -I " + dir_.path().string() + " --dry-run " + run + "/kestrix-[^/ ]+/good\\.bt\n"},
  };
  for (const auto& c : cases) {
    CheckRun checked =
        Check({"-c", config_.string(), "--bpftrace.path=" + Stub(c.version).string()});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    std::string args = ReadFile(dir_ / "args.txt");
    EXPECT_TRUE(std::regex_match(args, std::regex(c.pattern))) << args << "\n" << c.pattern;
  }
}

TEST_F(ConfigCheck, StderrCarriesBpftracesOwnMessages) {
  // The flag wins over the script_path in the configuration file, which still names the good
  // script.
  CheckRun run = Check({"-c", config_.string(), "--bpftrace.path=" + Stub("0.17.0").string(),
                        "--script.path=" + refused_.string()});
  EXPECT_EQ(run.status, 1);
  // The stub puts the path it was given before the message, and that is the private copy's, so
  // only the file name is matched.
  EXPECT_NE(run.err.find("refused.bt:1:1-7: ERROR: syntax error, unexpected REFUSE"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("the configuration check found 1 error"), std::string::npos) << run.err;
}

// The real bpftrace: Debian's 0.17 compiles the programs into an ELF file; 0.23 makes a dry run.
TEST_F(ConfigCheck, RealBpftrace) {
  if (!RealBpftraceUsable()) GTEST_SKIP() << "bpftrace cannot run here (root and tracefs)";
  // A call left open is a syntax error to the real bpftrace, whereas the fixture's REFUSE is a
  // word meant for the stub.
  WriteFile(refused_, "tracepoint:syscalls:sys_enter_openat { @c = count( }\n");
  // Each program is paired with the flag kestrix is expected to choose for its version. The second
  // joins only where that build is present.
  std::vector<std::pair<fs::path, std::string>> versions = {{"/usr/bin/bpftrace", "--emit-elf"}};
  if (fs::exists("/work/shared/bpftrace/bpftrace-0.23.5")) {
    versions.emplace_back("/work/shared/bpftrace/bpftrace-0.23.5", "--dry-run");
  }
  const std::string syscalls = (SourceDir() / "examples/syscalls.bt").string();
  for (const auto& [bpftrace, how] : versions) {
    // Definitions written out and definitions read from the script must both get as far as
    // compiling.
    for (const char* defs : {"syscalls:countermap,total:counter,read_bytes:hist", "auto"}) {
      CheckRun good = Check({"-c", config_.string(), "--bpftrace.path=" + bpftrace.string(),
                             "--script.path=" + syscalls, std::string("--var.defs=") + defs});
      EXPECT_EQ(good.status, 0) << bpftrace << "\n" << good.out << good.err;
      std::vector<std::string> lines = CheckLines(good.out);
      // back() on an empty vector is undefined, so an empty output has to end the test here.
      ASSERT_FALSE(lines.empty()) << bpftrace;
      EXPECT_EQ(lines.back(), "script: " + syscalls + " compiles (bpftrace " + how + ")")
          << bpftrace << " " << defs << "\n"
          << good.out << good.err;
    }

    CheckRun refused = Check({"-c", config_.string(), "--bpftrace.path=" + bpftrace.string(),
                              "--script.path=" + refused_.string()});
    EXPECT_EQ(refused.status, 1) << bpftrace << "\n" << refused.out << refused.err;
    // The finding names the script by the path the user gave, not by that of the copy bpftrace was
    // run on.
    EXPECT_NE(refused.out.find("error: script: bpftrace " + how + " refuses " + refused_.string() +
                               " (exit status 1)"),
              std::string::npos)
        << bpftrace << "\n"
        << refused.out << refused.err;
    EXPECT_NE(refused.err.find("ERROR: syntax error"), std::string::npos) << refused.err;
  }
}

// What the file says in vain, with bpftrace's own syscount: a misspelt key of the log and a
// histogram defined for what the script counts are warnings, the same in the check, which passes,
// and in the log of a start (and of a reload) that serves the rest.
TEST_F(ConfigCheck, WarningsOfTheCheckAreInTheLogOfTheStart) {
  if (!RealBpftraceUsable()) GTEST_SKIP() << "bpftrace cannot run here (root and tracefs)";
  const fs::path syscount = "/usr/sbin/syscount.bt";
  if (!fs::exists(syscount)) GTEST_SKIP() << "bpftrace's tools are not installed";
  // The file's fourth line, in `log`.
  WriteConfig("  levl: info\nscript_path: " + syscount.string() +
              "\nvar_defs: syscall:hist,process:countermap\n");
  const std::string key = "config: " + config_.string() + ":4: unknown key \"levl\" in log";
  const std::string definition =
      "@syscall is defined as hist, but the script fills it with count() and always keys it: the "
      "metric never appears";

  CheckRun checked = Check({"-c", config_.string(), "--bpftrace.path=/usr/bin/bpftrace"});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  ExpectLines(checked,
              {"config: " + config_.string(), "warning: " + key, "script: " + syscount.string(),
               "variables: @syscall as bpftrace_syscount_syscall, @process as "
               "bpftrace_syscount_process",
               "warning: " + definition, "bpftrace: v0.17...",
               "script: " + syscount.string() + " compiles (bpftrace --emit-elf)"},
              "syscount");

  const fs::path log = dir_ / "logs/kestrix.log";
  KestrixProcess kestrix({"-c", config_.string(), "--bpftrace.path=/usr/bin/bpftrace"},
                         dir_.path());
  ASSERT_TRUE(WaitForFile(log, "Kestrix initialized successfully", 60s)) << kestrix.Stderr();
  // Once each, at warning level.
  const std::string started = ReadFile(log);
  for (const std::string& warning : {key, "Script syscount: " + definition}) {
    const size_t at = started.find(warning);
    ASSERT_NE(at, std::string::npos) << warning << "\n" << started;
    EXPECT_EQ(started.find(warning, at + 1), std::string::npos) << warning << "\n" << started;
    EXPECT_EQ(started.rfind("[WARNING]", at), started.rfind('\n', at) + 1) << started;
  }
  // The rest of the file applies: the process map is served.
  std::optional<HttpReply> scrape = WaitForHttp(port_, "/metrics", 20s);
  ASSERT_TRUE(scrape && scrape->status == 200);
  EXPECT_NE(scrape->body.find("bpftrace_syscount_process{key=\""), std::string::npos)
      << scrape->body;

  // A reload reads the file again and warns of its key again.
  kestrix.Signal(SIGHUP);
  ASSERT_TRUE(WaitForFile(log, "Reloaded the configuration", 60s)) << ReadFile(log);
  const std::string reloaded = ReadFile(log);
  EXPECT_NE(reloaded.find(key, reloaded.find(key) + 1), std::string::npos) << reloaded;
  kestrix.Signal(SIGTERM);
  EXPECT_TRUE(kestrix.WaitExit(10s));
}

// What the real bpftrace 0.17 says of a script, each error and warning a finding that names the
// user's script where bpftrace named the copy: a script cut short has bpftrace point into the
// code kestrix adds after its last line, which the finding says. A check whose bpftrace only
// warns passes; the limit of locked memory that 0.17 cannot raise, where it cannot, is no
// finding.
TEST_F(ConfigCheck, RealBpftracesMessagesAreFindingsAboutTheUsersScript) {
  if (!RealBpftraceUsable()) GTEST_SKIP() << "bpftrace cannot run here (root and tracefs)";
  const fs::path script = dir_ / "told.bt";
  const std::string path = script.string();
  const struct {
    const char* name;
    std::string text;
    int status;
    std::vector<std::string> findings;  // after bpftrace's version, as printed
  } cases[] = {
      // bpftrace 0.17 has the place of a probe after the first begin where the one before it
      // ends.
      {"a \"}\" missing",
       "tracepoint:syscalls:sys_enter_openat {\n  @c = count();\n",
       1,
       {"error: script: " + path +
            ":5:7-8: ERROR: syntax error, unexpected {, expecting } (in the code kestrix adds "
            "after the script's last line, 2: the script may be unfinished)",
        "error: script: bpftrace --emit-elf refuses " + path +
            " (exit status 1); its messages are on standard error"}},
      {"a tracepoint that does not exist",
       "interval:s:1 { @c = count(); }\n\ntracepoint:syscalls:sys_enter_kestrix { @c = count(); "
       "}\n",
       1,
       {"error: script: " + path + ":1-3: ERROR: tracepoint not found: syscalls:sys_enter_kestrix",
        "error: script: bpftrace --emit-elf refuses " + path +
            " (exit status 1); its messages are on standard error"}},
      {"only a warning",
       "tracepoint:syscalls:sys_enter_openat { @c = count(); }\n"
       "kprobe:kestrix_no_such_function { @c = count(); }\n",
       0,
       {"warning: script: " + path +
            ":1-2: WARNING: kestrix_no_such_function is not traceable (either non-existing, "
            "inlined, or marked as \"notrace\"); attaching to it will likely fail",
        "script: " + path + " compiles (bpftrace --emit-elf)"}},
  };
  for (const auto& c : cases) {
    WriteFile(script, c.text);
    CheckRun run = Check(
        {"-c", config_.string(), "--bpftrace.path=/usr/bin/bpftrace", "--script.path=" + path});
    EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.out << run.err;
    std::vector<std::string> lines = CheckLines(run.out);
    auto version = std::find_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.starts_with("bpftrace: "); });
    ASSERT_NE(version, lines.end()) << c.name << "\n" << run.out;
    const std::vector<std::string> findings(version + 1, lines.end());
    ASSERT_EQ(findings.size(), c.findings.size()) << c.name << "\n" << run.out << run.err;
    for (size_t i = 0; i < findings.size(); ++i) {
      EXPECT_EQ(findings[i], c.findings[i]) << c.name << ": finding " << i;
    }
    // bpftrace's own words stay on standard error as it wrote them, about the copy.
    EXPECT_NE(run.err.find((dir_ / "run/kestrix-")), std::string::npos) << c.name << "\n"
                                                                        << run.err;
  }
}

// The host check's lines: after bpftrace's version, one for each thing looked at, as this
// machine has them: tracefs mounted where bpftrace looks, and kprobes where the kernel has them
// (this kernel is built without).
TEST_F(ConfigCheck, TellsWhatTheHostOffers) {
  if (!RealBpftraceUsable()) GTEST_SKIP() << "the machine cannot run bpftrace (root and tracefs)";
  CheckRun run = Check({"-c", config_.string(), "--bpftrace.path=" + Stub("0.17.0").string()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> host = HostLines(run.out);
  EXPECT_EQ(host.size(), 10u) << run.out;
  for (const char* name : {"tracefs", "BTF", "kprobes", "uprobes", "lockdown", "capabilities",
                           "kernel.perf_event_paranoid", "kernel.unprivileged_bpf_disabled",
                           "bpftrace's user", "RLIMIT_MEMLOCK"}) {
    EXPECT_NE(HostLine(run.out, name), "") << name << "\n" << run.out;
  }
  // Right after the version, which the line about bpftrace's user speaks of.
  const size_t version = run.out.find("bpftrace: v0.17.0 at ");
  ASSERT_NE(version, std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("host: tracefs: ", version), run.out.find('\n', version) + 1) << run.out;
  EXPECT_TRUE(HostLine(run.out, "tracefs").starts_with("host: tracefs: mounted at ")) << run.out;
  if (!fs::exists("/sys/bus/event_source/devices/kprobe") &&
      !fs::exists("/sys/kernel/tracing/kprobe_events")) {
    EXPECT_EQ(HostLine(run.out, "kprobes"),
              "warning: host: kprobes: not available: this kernel has neither "
              "/sys/bus/event_source/devices/kprobe nor /sys/kernel/tracing/kprobe_events (it is "
              "built without them): kprobe and kretprobe probes cannot attach");
  } else {
    EXPECT_TRUE(HostLine(run.out, "kprobes").starts_with("host: kprobes: available")) << run.out;
  }
  EXPECT_EQ(HostLine(run.out, "bpftrace's user"),
            "host: bpftrace's user: v0.17.0 runs only as root, and kestrix runs as root");
}

// The host changed in a mount namespace of the check's own (unshare -m), never on the machine,
// where other tests run meanwhile: tracefs unmounted fails the check, in one line; a
// perf_event_paranoid of 3 (a file bind-mounted over the sysctl's) is told, and binds only
// processes without CAP_PERFMON, which kestrix's bpftrace holds.
TEST_F(ConfigCheck, WhatTheHostLacksInAMountNamespace) {
  if (!RealBpftraceUsable()) GTEST_SKIP() << "the machine cannot run bpftrace (root and tracefs)";
  const fs::path unshare = "/usr/bin/unshare";
  if (!fs::exists(unshare) ||
      std::system("/usr/bin/unshare -m --propagation private true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "unshare -m (util-linux) is missing or not permitted here";
  }
  WriteFile(dir_ / "paranoid", "3\n");
  const struct {
    const char* name;
    std::string setUp;  // shell commands run in the namespace before the check
    int status;
    const char* finding;
    std::string line;
  } cases[] = {
      {"tracefs unmounted",
       "while m=$(awk '$3 == \"tracefs\" { print $2; exit }' /proc/self/mounts); [ -n \"$m\" ]; "
       "do umount \"$m\" || exit 99; done",
       1, "tracefs",
       "error: host: tracefs: not mounted: bpftrace cannot attach tracepoints; mount it with "
       "`mount -t tracefs tracefs /sys/kernel/tracing`"},
      {"perf_event_paranoid raised",
       "mount --bind '" + (dir_ / "paranoid") + "' /proc/sys/kernel/perf_event_paranoid || exit 99",
       0, "kernel.perf_event_paranoid",
       "host: kernel.perf_event_paranoid: 3 (unprivileged processes may open no perf events at "
       "all); it binds only processes without CAP_PERFMON or CAP_SYS_ADMIN, and kestrix's "
       "bpftrace holds them"},
  };
  for (const auto& c : cases) {
    CheckRun run = Check({"-c", config_.string(), "--bpftrace.path=" + Stub("0.17.0").string()},
                         {unshare.string(), "-m", "--propagation", "private", "sh", "-c",
                          c.setUp + "; exec \"$@\"", "sh"});
    ASSERT_NE(run.status, 99) << c.name << ": the namespace was not set up\n" << run.err;
    EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.out << run.err;
    EXPECT_EQ(HostLine(run.out, c.finding), c.line) << c.name << "\n" << run.out;
    // Everything else as it was: only the host's lines changed.
    const std::vector<std::string> lines = CheckLines(run.out);
    ASSERT_FALSE(lines.empty()) << c.name << "\n" << run.err;
    EXPECT_EQ(lines.back(), "script: " + good_.string() +
                                " compiles (bpftrace "
                                "--emit-elf)")
        << c.name << "\n"
        << run.out;
  }
  // The machine's own tracefs and sysctl are untouched.
  EXPECT_TRUE(fs::exists("/sys/kernel/tracing/events")) << "tracefs went from the machine";
  EXPECT_NE(ReadFile("/proc/sys/kernel/perf_event_paranoid"), "3\n");
}

// At start, before bpftrace, each of the host's lines is in the log once: at info where the
// check has it without "warning: " or "error: ", at warning where it has one of them.
TEST_F(ConfigCheck, TheStartLogsTheHostOnce) {
  const std::vector<std::string> args = {"-c", config_.string(),
                                         "--bpftrace.path=" + Stub("0.17.0").string(),
                                         "--script.path=" + (dir_ / "nope.bt")};
  const std::vector<std::string> checked = HostLines(Check(args).out);
  ASSERT_EQ(checked.size(), 10u);

  const fs::path log = dir_ / "logs/kestrix.log";
  KestrixProcess kestrix(args, dir_.path());
  std::optional<int> status = kestrix.WaitExit(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << kestrix.Stderr();
  const std::string logged = ReadFile(log);
  for (const std::string& line : checked) {
    const bool ok = line.starts_with("host: ");
    const std::string text = "Host: " + line.substr(line.find("host: ") + 6) + "\n";
    const size_t at = logged.find(text);
    ASSERT_NE(at, std::string::npos) << text << "\n" << logged;
    EXPECT_EQ(logged.find(text, at + 1), std::string::npos) << text << "\n" << logged;
    const size_t begin = logged.rfind('\n', at) + 1;
    EXPECT_TRUE(logged.compare(begin, ok ? 6 : 9, ok ? "[INFO]" : "[WARNING]") == 0)
        << logged.substr(begin, at + text.size() - begin);
  }
  EXPECT_LT(logged.find("Host: tracefs: "), logged.find("script file does not exist"));
  fs::remove_all(dir_ / "logs");
}

}  // namespace
}  // namespace kestrix::e2e
