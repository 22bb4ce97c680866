// What kestrix says about its scripts, on the real bpftrace: the probes that attached and those
// bpftrace left out, in the gauges, the log and the readiness answer; a script down and back
// seen by /-/ready while the others serve; and the reason of each failure in the log file, with
// the script's name and bpftrace's own words.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <iostream>

#include "e2e/harness.hpp"

namespace kestrix::e2e {
namespace {

// A tracepoint that attaches and two kprobes that cannot on a kernel without kprobes: bpftrace
// 0.17 reports three probes, then skips two.
constexpr const char* kHalfAttached =
    "tracepoint:syscalls:sys_enter_getppid, kprobe:do_nothing_here, kprobe:vfs_read "
    "{ @n = count(); }\n";
constexpr const char* kCounting = "tracepoint:syscalls:sys_enter_getppid { @n = count(); }\n";
// A probe body that never ends: bpftrace refuses the script.
constexpr const char* kUnfinished = "tracepoint:syscalls:sys_enter_getppid {\n  @n = count();\n";

class Honest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RealBpftraceUsable()) GTEST_SKIP() << "bpftrace cannot attach on this machine";
    port_ = FreePort();
  }

  std::string Script(const std::string& name, const std::string& text) {
    return dir_.Write(name + ".bt", text);
  }

  // Starts kestrix on the scripts, listed in its configuration; waits until it serves, or ends.
  void Start(const std::vector<std::string>& scripts, std::vector<std::string> args = {}) {
    std::string yaml =
        fmt::format("address: 127.0.0.1\nport: {}\nlog:\n  log_path: {}\nscripts:\n", port_, Log());
    for (const std::string& script : scripts) yaml += fmt::format("  - path: {}\n", script);
    WriteFile(dir_ / "kestrix.yaml", yaml);
    args.insert(args.begin(), {"-c", dir_ / "kestrix.yaml"});
    kestrix_ = std::make_unique<KestrixProcess>(args, dir_.path());
    ASSERT_TRUE(PollUntil(60s, [&] {
      return (Count(kestrix_->Stdout(), "Listening and serving") > 0 &&
              WaitForHttp(port_, "/healthz", 100ms)) ||
             !kestrix_->Running();
    }));
  }

  std::optional<HttpReply> Get(const std::string& target) {
    return HttpRequest(port_, "GET", target, {}, 30s);
  }

  std::string Log() const { return dir_ / "kestrix.log"; }
  std::string LogText() const { return fs::exists(Log()) ? ReadFile(Log()) : ""; }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<KestrixProcess> kestrix_;
};

TEST_F(Honest, AScriptThatHalfAttachedCountsWhatAttachedAndIsNotReady) {
  Start({Script("half", kHalfAttached)});
  ASSERT_TRUE(kestrix_->Running()) << kestrix_->Stderr();

  std::optional<HttpReply> metrics = Get("/metrics");
  ASSERT_TRUE(metrics && metrics->status == 200);
  EXPECT_EQ(SeriesValue(metrics->body, "bpftrace_half_probes_total"), 1.0) << metrics->body;
  EXPECT_EQ(SeriesValue(metrics->body, "kestrix_bpftrace_probes_skipped{script=\"half\"}"), 2.0)
      << metrics->body;
  EXPECT_NE(kestrix_->Stderr().find("bpftrace started successfully (attached to 1 probes)"),
            std::string::npos)
      << kestrix_->Stderr();

  const std::string log = LogText();
  for (const char* probe : {"kprobe:do_nothing_here", "kprobe:vfs_read"}) {
    EXPECT_NE(log.find(fmt::format(
                  "Script half: bpftrace: WARNING: could not attach probe {}, skipping.", probe)),
              std::string::npos)
        << probe << "\n"
        << log;
  }
  EXPECT_NE(log.find("Script half: bpftrace attached 1 probes and left out 2: "), std::string::npos)
      << log;

  std::optional<HttpReply> ready = Get("/-/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_NE(ready->body.find("kestrix is not ready: 0 of 1 scripts serve with every probe "
                             "attached.\nhalf: up, 1 probes attached, 2 left out (kprobe:"),
            std::string::npos)
      << ready->body;
  // Liveness is another question: the exporter runs.
  std::optional<HttpReply> health = Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// Each line of bpftrace says in its own words which probes it left out: 0.17 and 0.23 after
// reporting them all, 0.27 before a report that leaves them out, and only where the script lets it
// (`missing_probes`). Every version's count is the same.
TEST_F(Honest, EveryVersionsProbesLeftOutAreCountedAlike) {
  struct VersionCase {
    std::string name;
    BpftraceLine line;
    std::string preamble;
  };
  const std::vector<VersionCase> cases = {
      {"0.17", BpftraceLine::kDebian017, ""},
      {"0.23", BpftraceLine::kTrixie, ""},
      {"0.27", BpftraceLine::kSid, "config = { missing_probes = \"warn\" }\n"},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    std::optional<RealBpftraceBinary> bpftrace = FindRealBpftrace(c.line, why);
    if (!bpftrace) {
      std::cout << "skipped " << c.name << ": " << why << "\n";
      continue;
    }
    fs::remove(Log());
    Start({Script("half", c.preamble + kHalfAttached)},
          {"--bpftrace.path=" + bpftrace->program.string()});
    ASSERT_TRUE(kestrix_->Running()) << kestrix_->Stderr();
    std::optional<HttpReply> metrics = Get("/metrics");
    ASSERT_TRUE(metrics && metrics->status == 200);
    EXPECT_EQ(SeriesValue(metrics->body, "bpftrace_half_probes_total"), 1.0) << metrics->body;
    EXPECT_EQ(SeriesValue(metrics->body, "kestrix_bpftrace_probes_skipped{script=\"half\"}"), 2.0)
        << metrics->body << LogText();
    EXPECT_NE(LogText().find("Script half: bpftrace attached 1 probes and left out 2: "),
              std::string::npos)
        << LogText();
    kestrix_.reset();
  }
}

TEST_F(Honest, AScriptDownMakesTheExporterUnreadyWhileTheOthersServeUntilItIsBack) {
  Start({Script("steady", kCounting), Script("fragile", kCounting)});
  ASSERT_TRUE(kestrix_->Running()) << kestrix_->Stderr();
  ASSERT_TRUE(PollUntil(10s, [&] {
    std::optional<HttpReply> ready = Get("/-/ready");
    return ready && ready->status == 200;
  }));
  std::optional<HttpReply> ready = Get("/-/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->body,
            "kestrix is ready: 2 of 2 scripts serve with every probe attached.\n"
            "fragile: up, 1 probes attached, 0 left out, 0 restarts\n"
            "steady: up, 1 probes attached, 0 left out, 0 restarts\n");

  std::optional<pid_t> fragile = ChildWith(kestrix_->pid(), "/fragile.bt");
  ASSERT_TRUE(fragile);
  ASSERT_EQ(::kill(*fragile, SIGKILL), 0);
  bool sawUnready = false;
  const bool back = PollUntil(30s, [&] {
    std::optional<HttpReply> metrics = Get("/metrics");
    EXPECT_TRUE(metrics && metrics->status == 200);
    if (metrics) {
      EXPECT_TRUE(SeriesValue(metrics->body, "bpftrace_steady_probes_total")) << metrics->body;
    }
    std::optional<HttpReply> now = Get("/-/ready");
    if (!now) return false;
    if (now->status == 503) {
      sawUnready = true;
      EXPECT_NE(now->body.find("\nfragile: down, "), std::string::npos) << now->body;
      EXPECT_NE(now->body.find("\nsteady: up, "), std::string::npos) << now->body;
    }
    return sawUnready && now->status == 200;
  });
  EXPECT_TRUE(sawUnready);
  ASSERT_TRUE(back) << LogText();
  ready = Get("/-/ready");
  ASSERT_TRUE(ready);
  EXPECT_NE(
      ready->body.find(
          "fragile: up, 1 probes attached, 0 left out, 1 restarts, last error: signal: killed"),
      std::string::npos)
      << ready->body;
  EXPECT_NE(LogText().find("Script fragile is down (signal: killed); bpftrace starts again in 1s"),
            std::string::npos)
      << LogText();
}

TEST_F(Honest, TheReasonOfEachFailureIsInTheLogWithTheScriptsName) {
  struct FailureCase {
    std::string name;
    std::string script;
    std::vector<std::string> inLog;  // each in the log file, after the script's name
  };
  const std::vector<FailureCase> cases = {
      // bpftrace meets the end of the probe in the code kestrix adds, which the message says;
      // it names the user's script, not kestrix's copy.
      {"a script bpftrace refuses",
       kUnfinished,
       {"Script refused: bpftrace: " + (dir_ / "refused.bt") + ":",
        "ERROR: syntax error, unexpected",
        "(in the code kestrix adds after the script's last line, 2: the script may be unfinished)",
        "Script refused: bpftrace exited: exit status 1: " + (dir_ / "refused.bt") + ":"}},
      {"a lone probe that cannot attach",
       "kprobe:vfs_read { @n = count(); }\n",
       {"Script refused: bpftrace: ERROR: Error attaching probe: 'kprobe:vfs_read'",
        "Script refused: bpftrace exited: exit status 255: ERROR: Error attaching probe"}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Log());
    Start({Script("refused", c.script)});
    ASSERT_TRUE(kestrix_->WaitExit(30s)) << kestrix_->Stderr();
    const std::string log = LogText();
    for (const std::string& text : c.inLog) {
      EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    }
    kestrix_.reset();
  }
}

TEST_F(Honest, ARefusedReloadSaysWhyInBpftracesWords) {
  const std::string script = Script("changing", kCounting);
  Start({script}, {"--web.enable-lifecycle"});
  ASSERT_TRUE(kestrix_->Running()) << kestrix_->Stderr();
  WriteFile(script, kUnfinished);
  std::optional<HttpReply> reload = HttpRequest(port_, "POST", "/-/reload", {}, 60s);
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->status, 500);
  const std::string refusal = fmt::format("{}: bpftrace ended as it started: ", script);
  EXPECT_NE(reload->body.find(refusal), std::string::npos) << reload->body;
  EXPECT_NE(reload->body.find("ERROR: syntax error"), std::string::npos) << reload->body;
  const std::string log = LogText();
  EXPECT_NE(log.find("Failed to reload the configuration, keeping the last good one: " + refusal),
            std::string::npos)
      << log;
  // The script that served before serves on.
  std::optional<HttpReply> metrics = Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_TRUE(SeriesValue(metrics->body, "bpftrace_changing_probes_total")) << metrics->body;
}

}  // namespace
}  // namespace kestrix::e2e
