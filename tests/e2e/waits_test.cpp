// Every wait of the program is bounded, and none holds back a stop: a bpftrace that never
// reports its probes fails the start-up at the attach timeout; SIGTERM during a reload that
// waits for one ends kestrix within its stop deadline, whether the reload came by SIGHUP or by
// POST /-/reload; a burst of SIGHUPs makes two reloads, not one each; hundreds of failed
// reloads keep nothing; and a child among several that exits on its own, status 0 too, is
// started again with backoff. The figures (how long a stop took, how the memory went) are
// printed for the record.
//
// A bpftrace that hangs cannot be had from a kernel on demand: a shell script stands in for it,
// acting by a word in the script it is given (HANG, SLOW, FAIL). The last case runs the real
// bpftrace.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <iostream>
#include <regex>

#include "e2e/harness.hpp"

namespace kestrix::e2e {
namespace {

// How long a stop may take: a second for the requests in progress, the children's grace between
// SIGTERM and SIGKILL, and a little for the rest.
constexpr auto kStopDeadline = 3s;
constexpr auto kStopSlack = 1500ms;

// The stand-in bpftrace's body. It notes its pid in <dir>/<script>.pid, then: HANG never
// reports (IGNORE-TERM also ignores SIGTERM, as does whatever it runs); SLOW fails after a
// second without reporting; FAIL fails at once; otherwise it reports one probe and runs until
// it is ended (IGNORE-TERM: until SIGKILL).
std::string StandInBody(const fs::path& dir) {
  return fmt::format(
      "name=$(basename \"$script\" .bt)\n"
      "echo $$ > {0}/$name.pid\n"
      "if grep -q IGNORE-TERM \"$script\"; then trap '' TERM; fi\n"
      "if grep -q HANG \"$script\"; then exec sleep 300; fi\n"
      "if grep -q SLOW \"$script\"; then sleep 1; exit 1; fi\n"
      "if grep -q FAIL \"$script\"; then exit 1; fi\n"
      "attached 1\n"
      "exec sleep 300\n",
      dir.string());
}

class Waits : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    bpftrace_ = WriteShellBpftrace(dir_ / "bpftrace.sh", StandInBody(dir_.path()));
    for (const char* name : {"a", "b"}) WriteFile(dir_ / (std::string(name) + ".bt"), "// ok\n");
  }

  // A script whose stand-in does what `words` say.
  fs::path Script(const std::string& name, const std::string& words) {
    fs::path path = dir_ / (name + ".bt");
    WriteFile(path, "// " + words + "\n");
    return path;
  }

  // The configuration that lists `scripts`, with `extra` lines at the top level.
  void WriteConfig(const std::vector<fs::path>& scripts, const std::string& extra = "") {
    std::string yaml =
        fmt::format("address: 127.0.0.1\nport: {}\nlog:\n  log_path: {}\nbpftrace_path: {}\n{}",
                    port_, dir_ / "kestrix.log", bpftrace_.string(), extra);
    yaml += "scripts:\n";
    for (const fs::path& script : scripts) yaml += fmt::format("  - path: {}\n", script.string());
    WriteFile(dir_ / "kestrix.yaml", yaml);
  }

  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-c", dir_ / "kestrix.yaml", "--web.enable-lifecycle"};
    args.insert(args.end(), extra.begin(), extra.end());
    kestrix_ = std::make_unique<KestrixProcess>(args, dir_.path());
  }

  // Starts kestrix on the scripts a and b and waits until it serves.
  void StartServing(const std::string& extraConfig = "", std::vector<std::string> extra = {}) {
    WriteConfig({dir_ / "a.bt", dir_ / "b.bt"}, extraConfig);
    Start(std::move(extra));
    ASSERT_TRUE(WaitForHttp(port_, "/healthz", 20s)) << kestrix_->Stderr();
  }

  // The pid the stand-in of `script` noted, once it has.
  std::optional<pid_t> PidOf(const std::string& script, std::chrono::milliseconds wait = 10s) {
    const fs::path file = dir_ / (script + ".pid");
    if (!PollUntil(wait, [&] { return !ReadFile(file).empty(); })) return std::nullopt;
    return static_cast<pid_t>(std::stol(ReadFile(file)));
  }

  // SIGTERM, and how long kestrix took to exit; none when it did not within a minute.
  std::optional<std::chrono::milliseconds> StopTook() {
    const auto began = std::chrono::steady_clock::now();
    kestrix_->Signal(SIGTERM);
    std::optional<int> status = kestrix_->WaitExit(60s);
    if (!status) return std::nullopt;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 began);
  }

  std::string Log() const { return ReadFile(dir_ / "kestrix.log"); }

  TempDir dir_;
  int port_ = 0;
  fs::path bpftrace_;
  std::unique_ptr<KestrixProcess> kestrix_;
};

// Whether the process `pid` is gone (not merely a zombie of ours: kestrix reaps its children).
bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(Waits, AChildThatNeverReportsEndsTheStartUpWithStatusOne) {
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> args;
    const char* bound;
  };
  const Case cases[] = {
      {"the option", "", {"--bpftrace.attach-timeout=400ms"}, "0.4s"},
      {"the file's key", "attach_timeout: 300ms\n", {}, "0.3s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "hung.pid");
    WriteConfig({dir_ / "a.bt", Script("hung", "HANG IGNORE-TERM")}, c.config);
    Start(c.args);
    std::optional<int> status = kestrix_->WaitExit(20s);
    ASSERT_TRUE(status) << kestrix_->Stderr();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    const std::string err = kestrix_->Stderr();
    EXPECT_NE(err.find(fmt::format("failed to initialize Kestrix: {}: bpftrace did not report its "
                                   "attached probes within {}\n",
                                   dir_ / "hung.bt", c.bound)),
              std::string::npos)
        << err;
    // The hung child was ended (SIGKILL, since it ignores SIGTERM), and so was the one before.
    std::optional<pid_t> hung = PidOf("hung");
    ASSERT_TRUE(hung);
    EXPECT_TRUE(Gone(*hung));
    EXPECT_EQ(Log().find("Stopping Server"), std::string::npos);
  }
}

// The reload waits for a child that never reports, under the default bound of a minute; a
// SIGTERM meanwhile ends kestrix within its stop deadline, the hung child and the serving ones
// with it, even when all of them ignore SIGTERM.
TEST_F(Waits, SigtermDuringAReloadThatWaitsEndsWithinTheStopDeadline) {
  struct Case {
    const char* name;
    bool byHttp;
    const char* words;  // of every script
  };
  const Case cases[] = {
      {"SIGHUP", false, ""},
      {"POST /-/reload", true, ""},
      {"SIGHUP, children that ignore SIGTERM", false, "IGNORE-TERM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* pid : {"a.pid", "b.pid", "hung.pid"}) fs::remove(dir_ / pid);
    Script("a", c.words);
    Script("b", c.words);
    StartServing();
    std::optional<pid_t> a = PidOf("a");
    ASSERT_TRUE(a);

    WriteConfig({dir_ / "a.bt", Script("hung", std::string("HANG ") + c.words)});
    std::optional<HttpReply> answer;
    std::thread reload;
    if (c.byHttp) {
      reload = std::thread([&] { answer = HttpRequest(port_, "POST", "/-/reload", {}, 60s); });
    } else {
      kestrix_->Signal(SIGHUP);
    }
    std::optional<pid_t> hung = PidOf("hung");
    ASSERT_TRUE(hung) << Log();
    std::this_thread::sleep_for(200ms);  // the reload now waits for the hung child's report
    // The old children still serve while the reload waits.
    std::optional<HttpReply> scrape = HttpRequest(port_, "GET", "/metrics");
    ASSERT_TRUE(scrape);
    EXPECT_EQ(scrape->status, 200);

    std::optional<std::chrono::milliseconds> took = StopTook();
    if (reload.joinable()) reload.join();
    ASSERT_TRUE(took) << "no exit within a minute\n" << Log();
    EXPECT_LT(*took, kStopDeadline + kStopSlack) << took->count() << " ms";
    std::cout << c.name << ": SIGTERM to exit " << took->count() << " ms\n";
    EXPECT_TRUE(Gone(*hung));
    EXPECT_TRUE(Gone(*a));
    const std::string log = Log();
    EXPECT_NE(log.find("Exit exporter server completed"), std::string::npos) << log;
    if (c.byHttp) {
      // The reload's answer went out before the server closed: it did not switch.
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 500);
      EXPECT_EQ(answer->body, "failed to reload config: the exporter is stopping\n");
    }
    kestrix_.reset();
  }
}

// SIGHUPs that come while a reload runs are merged into one more reload after it, and a SIGTERM
// among them is acted on at once.
TEST_F(Waits, SighupsDuringAReloadMakeOneMoreReload) {
  StartServing();
  WriteConfig({dir_ / "a.bt", Script("slow", "SLOW")});
  kestrix_->Signal(SIGHUP);
  ASSERT_TRUE(PidOf("slow"));  // the first reload waits for its child, which fails in a second
  for (int i = 0; i < 19; ++i) {
    kestrix_->Signal(SIGHUP);
    std::this_thread::sleep_for(10ms);
  }
  const std::string failed = "Failed to reload the configuration, keeping the last good one";
  ASSERT_TRUE(PollUntil(10s, [&] { return Count(Log(), failed) >= 2; })) << Log();
  // No third: a reload takes about a second; wait out more than that.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Count(Log(), "Reloading configuration file"), 2u) << Log();
  EXPECT_EQ(Count(Log(), failed), 2u);

  // A SIGTERM that comes in a burst of SIGHUPs during a slow reload is not held back by them.
  for (int i = 0; i < 20; ++i) kestrix_->Signal(SIGHUP);
  std::this_thread::sleep_for(100ms);
  std::optional<std::chrono::milliseconds> took = StopTook();
  ASSERT_TRUE(took);
  EXPECT_LT(*took, kStopDeadline + kStopSlack) << took->count() << " ms";
  std::cout << "SIGTERM to exit after 20 SIGHUPs of slow failing reloads: " << took->count()
            << " ms\n";
}

// Failed reloads keep nothing: after a warm-up, 400 more leave the resident memory where it was.
TEST_F(Waits, FourHundredFailedReloadsKeepNoMemory) {
  if (kSanitized) GTEST_SKIP() << "memory figures mean little in a sanitizer build";
  StartServing();
  auto reload = [&] {
    std::optional<HttpReply> answer = HttpRequest(port_, "POST", "/-/reload", {}, 30s);
    return answer ? answer->status : 0;
  };
  WriteConfig({dir_ / "a.bt", Script("fail", "FAIL")});
  for (int i = 0; i < 100; ++i) ASSERT_EQ(reload(), 500) << Log();
  const size_t before = MeasureProcess(kestrix_->ServingPid()).rssKiB;
  for (int i = 0; i < 400; ++i) ASSERT_EQ(reload(), 500);
  const size_t after = MeasureProcess(kestrix_->ServingPid()).rssKiB;
  std::cout << "RSS after the warm-up: " << before << " KiB; after 400 failed reloads: " << after
            << " KiB (" << static_cast<long>(after) - static_cast<long>(before) << " KiB)\n";
  EXPECT_LT(after, before + 256) << before << " KiB, then " << after << " KiB";
  // A good reload after them still works.
  WriteConfig({dir_ / "a.bt", dir_ / "b.bt"});
  EXPECT_EQ(reload(), 200) << Log();
}

// Among several scripts, one whose bpftrace ends on its own with status 0 (BEGIN { exit(); }) is
// started again with backoff, each restart told once, and the scrapes meanwhile log nothing about
// it; the others serve on.
TEST_F(Waits, AChildThatExitsCleanlyAmongSeveralIsStartedAgainWithBackoff) {
  if (!RealBpftraceUsable()) GTEST_SKIP() << "bpftrace cannot attach on this machine";
  const fs::path once = dir_ / "once.bt";
  const fs::path ticks = dir_ / "ticks.bt";
  WriteFile(once, "BEGIN { @started = 1; exit(); }\n");
  WriteFile(ticks, "interval:ms:100 { @ticks = count(); }\n");
  WriteFile(dir_ / "kestrix.yaml",
            fmt::format("address: 127.0.0.1\nport: {}\nlog:\n  log_path: {}\nscripts:\n"
                        "  - path: {}\n  - path: {}\n",
                        port_, dir_ / "kestrix.log", once.string(), ticks.string()));
  Start({"--web.enable-exporter-metrics"});
  ASSERT_TRUE(WaitForHttp(port_, "/healthz", 60s)) << kestrix_->Stderr();

  // Two restarts at least, the second after a longer wait than the first.
  const std::regex second(
      "Script once (is down \\(bpftrace exited\\); bpftrace starts again in 2s|could not start "
      "again: .*; next try in "
      "2s)");
  ASSERT_TRUE(PollUntil(30s, [&] {
    std::optional<HttpReply> scrape = HttpRequest(port_, "GET", "/metrics", {}, 20s);
    EXPECT_TRUE(scrape && scrape->status == 200);
    if (scrape) {
      EXPECT_TRUE(SeriesValue(scrape->body, "bpftrace_ticks_probes_total")) << scrape->body;
    }
    return Count(Log(), "Starting bpftrace again for script once") >= 2 &&
           std::regex_search(Log(), second);
  })) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("Script once is down (bpftrace exited); bpftrace starts again in 1s"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Error sending signal"), std::string::npos) << log;
  EXPECT_GE(Count(kestrix_->Stderr(), "bpftrace process exited (script once)\n"), 2u)
      << kestrix_->Stderr();
  EXPECT_EQ(Count(kestrix_->Stderr(), "(script ticks)"), 0u);
  EXPECT_TRUE(kestrix_->Running());
}

}  // namespace
}  // namespace kestrix::e2e
