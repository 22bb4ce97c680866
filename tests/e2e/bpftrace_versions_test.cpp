// kestrix on the real bpftrace of each line users run: Debian's 0.17, which prints its maps on
// SIGUSR1, and 0.23 and Debian sid's newest, which print nothing on SIGUSR1 but what the script's
// own probe prints. On each, a map that is still empty does not hold a scrape up, a script that
// prints its own variables is served each variable once, a relative #include resolves, and no
// bpftrace outlives kestrix however it ends.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "e2e/harness.hpp"

namespace kestrix::e2e {
namespace {

using Clock = std::chrono::steady_clock;

struct RealVersion {
  const char* name;
  BpftraceLine line;
};

const RealVersion kVersions[] = {
    {"Debian_0_17", BpftraceLine::kDebian017},
    {"Build_0_23", BpftraceLine::kBuild023},
    {"Trixie", BpftraceLine::kTrixie},
    {"Sid", BpftraceLine::kSid},
};

// The pids of the processes whose command line holds `text`.
std::vector<pid_t> ProcessesWith(const std::string& text) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFile(entry.path() / "cmdline");
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    if (cmdline.find(text) != std::string::npos && cmdline.find("bpftrace") != std::string::npos) {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

bool NoneLeft(const std::string& text, std::chrono::milliseconds within) {
  auto deadline = Clock::now() + within;
  while (!ProcessesWith(text).empty()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class RealVersions : public ::testing::TestWithParam<RealVersion> {
 protected:
  void SetUp() override {
    std::string why;
    std::optional<RealBpftraceBinary> bpftrace = FindRealBpftrace(GetParam().line, why);
    if (!bpftrace) GTEST_SKIP() << "skipped, not faked: " << why;
    bpftrace_ = bpftrace->program;
    std::random_device random;
    // A script name no other test uses, to find this test's bpftrace among the processes.
    stem_ = "e2e" + std::to_string(random() % 1000000000);
    fs::create_directories(dir_ / "scripts");
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "cwd");
  }

  void TearDown() override { ::unsetenv("RUNTIME_DIRECTORY"); }

  // Starts kestrix on `script` (written into scripts/) with the definitions `defs`, from a
  // working directory that is not the script's.
  void Start(const std::string& script, const std::string& defs,
             const std::vector<std::string>& extraFiles = {},
             const std::vector<std::string>& wrapper = {}) {
    for (size_t i = 0; i + 1 < extraFiles.size(); i += 2) {
      WriteFile(dir_ / ("scripts/" + extraFiles[i]), extraFiles[i + 1]);
    }
    WriteFile(dir_ / ("scripts/" + stem_ + ".bt"), script);
    port_ = FreePort();
    WriteFile(dir_ / "kestrix.yaml",
              "port: " + std::to_string(port_) + "\n" +
                  "log:\n  log_path: " + (dir_ / "kestrix.log") + "\n  level: debug\n" +
                  "bpftrace_path: " + bpftrace_.string() + "\n" + "script_path: " +
                  (dir_ / ("scripts/" + stem_ + ".bt")) + "\n" + "var_defs: " + defs + "\n");
    ::setenv("RUNTIME_DIRECTORY", (dir_ / "run").c_str(), 1);
    std::vector<std::string> args = {"-c", dir_ / "kestrix.yaml",
                                     "--bpftrace.path=", "--web.enable-exporter-metrics"};
    kestrix_ = StartKestrix(args, dir_ / "cwd", wrapper);
    ::unsetenv("RUNTIME_DIRECTORY");
  }

  bool Started() {
    return kestrix_->WaitForStderr("bpftrace started successfully", 60s) &&
           WaitForHttp(port_, "/healthz", 20s).has_value();
  }

  // One scrape and how long it took.
  std::pair<std::string, std::chrono::milliseconds> TimedScrape() {
    auto begun = Clock::now();
    std::optional<HttpReply> res = HttpRequest(port_, "GET", "/metrics", {}, 30s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun);
    EXPECT_TRUE(res && res->status == 200);
    return {res ? res->body : "", took};
  }

  std::string Log() const { return ReadFile(dir_ / "kestrix.log"); }

  TempDir dir_;
  fs::path bpftrace_;
  std::string stem_;
  int port_ = 0;
  std::unique_ptr<KestrixProcess> kestrix_;
};

// One map that fills at once and one that never does (its probe's predicate is never true).
constexpr const char* kEmptyAndFull =
    "tracepoint:raw_syscalls:sys_enter { @calls[comm] = count(); @total = count(); }\n"
    "tracepoint:raw_syscalls:sys_exit /pid == 0 && pid == 1/ { @never[comm] = count(); }\n";

TEST_P(RealVersions, AMapStillEmptyDoesNotHoldAScrapeUp) {
  Start(kEmptyAndFull, "calls:countermap,total:counter,never:countermap");
  // From the very first scrape, sent the moment the service answers.
  ASSERT_TRUE(Started()) << kestrix_->Stderr();
  const std::string name = "bpftrace_" + stem_;
  double lastTotal = 0;
  for (int i = 0; i < 3; ++i) {
    auto [body, took] = TimedScrape();
    // A scrape that waited for the empty map would take the whole line wait, 5 s.
    EXPECT_LT(took, 2500ms) << "scrape " << i;
    std::optional<double> total = SeriesValue(body, name + "_total");
    ASSERT_TRUE(total) << body;
    EXPECT_GT(*total, lastTotal);
    lastTotal = *total;
    EXPECT_NE(body.find(name + "_calls{key=\""), std::string::npos) << body;
    EXPECT_EQ(body.find(name + "_never"), std::string::npos) << body;
    // The probe kestrix adds is not the script's: the gauge counts the script's two.
    EXPECT_EQ(SeriesValue(body, name + "_probes_total"), 2.0) << body;
    EXPECT_EQ(body.find("kestrix_dump_end"), std::string::npos) << body;
  }
  EXPECT_EQ(Log().find("Timed out"), std::string::npos) << Log();
  EXPECT_NE(Log().find("bpftrace version: "), std::string::npos) << Log();
}

// The idiom of bpftrace's own tools (vfsstat, syscount, pidpersec...): the script prints its
// variables itself, here every 20 ms, so that a dump's lines come among the script's own.
TEST_P(RealVersions, AScriptThatPrintsItsOwnVariablesIsServedEachOnce) {
  Start(
      "tracepoint:raw_syscalls:sys_enter { @a = count(); @m[comm] = count(); }\n"
      "interval:ms:20 { print(@a); print(@m); }\n",
      "auto");
  ASSERT_TRUE(Started()) << kestrix_->Stderr();
  const std::string name = "bpftrace_" + stem_;
  double last = 0;
  for (int i = 0; i < 20; ++i) {
    auto [body, took] = TimedScrape();
    EXPECT_LT(took, 1s) << "scrape " << i;
    // One series each, the counter's never going back: the dump's value, not an older print.
    EXPECT_EQ(Count(body, "\n" + name + "_a "), 1u) << body;
    std::optional<double> a = SeriesValue(body, name + "_a");
    ASSERT_TRUE(a) << body;
    EXPECT_GE(*a, last) << "scrape " << i;
    last = *a;
    EXPECT_NE(body.find("# TYPE " + name + "_a counter\n"), std::string::npos) << body;
    EXPECT_NE(body.find(name + "_m{key=\""), std::string::npos) << body;
  }
  EXPECT_EQ(Log().find("Timed out"), std::string::npos) << Log();
}

TEST_P(RealVersions, ARelativeIncludeResolvesAndStopRemovesThePrivateFolder) {
  Start("#include \"defs.h\"\ninterval:ms:100 { @ticks = count(); }\n", "ticks:counter",
        {"defs.h", "struct kx_pair { int a; int b; };\n"});
  ASSERT_TRUE(Started()) << kestrix_->Stderr();
  // The copy bpftrace runs lives in a private folder under the runtime directory.
  ASSERT_FALSE(fs::is_empty(dir_ / "run"));
  std::this_thread::sleep_for(300ms);  // @ticks has counted
  auto [body, took] = TimedScrape();
  EXPECT_TRUE(SeriesValue(body, "bpftrace_" + stem_ + "_ticks").has_value()) << body;

  kestrix_->Signal(SIGTERM);
  std::optional<int> status = kestrix_->WaitExit(15s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << kestrix_->Stderr();
  EXPECT_TRUE(fs::is_empty(dir_ / "run"));
  EXPECT_TRUE(NoneLeft(stem_, 1s));
}

TEST_P(RealVersions, NoBpftraceOutlivesKestrix) {
  const std::string script = "interval:ms:100 { @ticks = count(); }\n";
  {
    SCOPED_TRACE("a failed set-up: bpftrace is started, then a definition is refused");
    Start(script, "ticks:gauge");
    std::optional<int> status = kestrix_->WaitExit(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    EXPECT_NE(kestrix_->Stderr().find("unknown variable definition"), std::string::npos);
    EXPECT_TRUE(NoneLeft(stem_, 1s));
    EXPECT_TRUE(fs::is_empty(dir_ / "run"));
  }
  {
    SCOPED_TRACE("SIGKILL of kestrix: the kernel ends bpftrace");
    Start(script, "ticks:counter");
    ASSERT_TRUE(Started()) << kestrix_->Stderr();
    ASSERT_FALSE(ProcessesWith(stem_).empty());
    ::kill(kestrix_->pid(), SIGKILL);
    kestrix_->WaitExit(10s);
    EXPECT_TRUE(NoneLeft(stem_, 10s));
  }
}

// A run-queue histogram whose queue times the script deletes as tasks run: bpftrace 0.17 to 0.21
// give up a whole signalled dump at an entry deleted while they print it, but kestrix's own probe
// prints the histogram alone. Every scrape, at ten a second and with the timeout Prometheus
// sends, carries it, nearly all in a few milliseconds.
TEST_P(RealVersions, EveryScrapeCarriesTheHistogramOfAScriptThatDeletesAsItGoes) {
  // A minute of scrapes each: the line of 0.23 is Debian 13's.
  if (GetParam().line == BpftraceLine::kBuild023) GTEST_SKIP() << "0.23 runs as Debian 13's";
  Start(ReadFile(SourceDir() / "examples/runqlat.bt"), "auto");
  ASSERT_TRUE(Started()) << kestrix_->Stderr();
  EXPECT_NE(Log().find("kestrix's own probe prints the variables it serves"), std::string::npos)
      << Log();
  const std::string histogram = "bpftrace_" + stem_ + "_runq_usecs_bucket{";
  // Until the histogram has values: a host may be idle for a moment after the start.
  ASSERT_TRUE(PollUntil(10s, [&] {
    std::optional<HttpReply> res = HttpRequest(port_, "GET", "/metrics");
    return res && res->body.find(histogram) != std::string::npos;
  })) << Log();
  const int scrapes = kSanitized ? 100 : 600;
  int missing = 0;
  int over50ms = 0;
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < scrapes; ++i) {
    auto begun = Clock::now();
    std::optional<HttpReply> res =
        HttpRequest(port_, "GET", "/metrics", {{"X-Prometheus-Scrape-Timeout-Seconds", "1"}}, 5s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun);
    slowest = std::max(slowest, took);
    if (took >= 50ms) ++over50ms;
    if (!res || res->status != 200 || res->body.find(histogram) == std::string::npos) ++missing;
    std::this_thread::sleep_until(begun + 100ms);
  }
  EXPECT_EQ(missing, 0) << "of " << scrapes << " scrapes";
  // None waited out the scrape's own timeout; a scrape of a few milliseconds may still meet a
  // loaded machine now and then, and a dump asked for again waits half a second.
  EXPECT_LT(slowest, 1s);
  if (!kSanitized) {
    EXPECT_LE(over50ms, scrapes / 20) << "scrapes of 50 ms or more";
  }
  EXPECT_EQ(Log().find("asking for the dump again"), std::string::npos) << Log();
  std::cout << "[ figures ] " << GetParam().name << ": " << scrapes << " scrapes, slowest "
            << slowest.count() << " ms, " << over50ms << " of 50 ms or more\n";
}

// A map of per-event state with 10,000 live entries is never printed: what bpftrace writes for a
// scrape stays the size of the served variables.
TEST_P(RealVersions, TheDumpDoesNotGrowWithAPerEventMap) {
  Start("tracepoint:syscalls:sys_enter_getppid /comm == \"" + stem_ +
            "\"/ {\n"
            "  @live[@seq] = nsecs; @seq = @seq + 1; @calls = count();\n"
            "  if (@seq > 10000) { delete(@live[@seq - 10001]); }\n"
            "}\n",
        "auto");
  ASSERT_TRUE(Started()) << kestrix_->Stderr();
  ShellOutcome work = RunInShell(
      "python3 -c 'import ctypes, os\n"
      "ctypes.CDLL(None).prctl(15, b\"" +
      stem_ +
      "\", 0, 0, 0)\n"
      "for _ in range(20000): os.getppid()'");
  ASSERT_EQ(work.exitCode, 0) << work.output;
  const std::string calls = "bpftrace_" + stem_ + "_calls";
  const std::string read = "kestrix_bpftrace_read_bytes_total{script=\"" + stem_ + "\"}";
  std::optional<double> before, after;
  ASSERT_TRUE(PollUntil(10s, [&] {
    std::optional<HttpReply> res = HttpRequest(port_, "GET", "/metrics");
    if (!res || SeriesValue(res->body, calls) != 20000) return false;
    before = SeriesValue(res->body, read);
    return true;
  })) << Log();
  std::optional<HttpReply> res = HttpRequest(port_, "GET", "/metrics");
  ASSERT_TRUE(res && res->status == 200);
  after = SeriesValue(res->body, read);
  ASSERT_TRUE(before && after) << res->body;
  // @seq, @calls and the marks; 10,000 entries of @live would be some 300 kB.
  EXPECT_LT(*after - *before, 4096) << res->body;
  EXPECT_EQ(res->body.find("bpftrace_" + stem_ + "_live"), std::string::npos) << res->body;
  std::cout << "[ figures ] " << GetParam().name << ": " << (*after - *before)
            << " bytes read for a scrape beside 10,000 live entries\n";
}

// kestrix in a pid namespace of its own: bpftrace's pid is the host's, so kestrix's own probe
// could never fire. kestrix knows it before it starts bpftrace, says so, and asks by SIGUSR1.
TEST_P(RealVersions, InAPidNamespaceOfItsOwnKestrixAsksBySignal) {
  Start("tracepoint:raw_syscalls:sys_enter { @calls[comm] = count(); @total = count(); }\n",
        "calls:countermap,total:counter", {},
        {"/usr/bin/unshare", "--pid", "--fork", "--kill-child"});
  ASSERT_TRUE(Started()) << kestrix_->Stderr();
  EXPECT_NE(Log().find("kestrix runs in a pid namespace of its own"), std::string::npos) << Log();
  EXPECT_NE(Log().find("asked by SIGUSR1"), std::string::npos) << Log();
  for (int i = 0; i < 3; ++i) {
    auto [body, took] = TimedScrape();
    EXPECT_LT(took, 2500ms) << "scrape " << i;
    EXPECT_TRUE(SeriesValue(body, "bpftrace_" + stem_ + "_total").value_or(0) > 0) << body;
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, RealVersions, ::testing::ValuesIn(kVersions),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrix::e2e
