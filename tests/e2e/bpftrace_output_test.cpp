// How kestrix reads what each bpftrace version prints, with the fake bpftrace playing versions
// and output that a kernel cannot be made to produce on demand: a dump's end on 0.17-0.21 and on
// 0.22+, keys that are not UTF-8, a script that prints while nobody scrapes, an unreadable
// version, and a script whose own SIGUSR1 probe leaves no room for kestrix's.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "e2e/harness.hpp"

namespace kestrix::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAttached = R"({"type": "attached_probes", "data": {"probes": 2}})";

class BpftraceOutput : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("FAKE_BPFTRACE_VERSION"); }

  // Starts kestrix on the fake bpftrace playing `version`, with `scenario` as the script.
  void Start(const std::string& version, const std::string& scenario, const std::string& defs) {
    ::setenv("FAKE_BPFTRACE_VERSION", version.c_str(), 1);
    port_ = FreePort();
    WriteFile(dir() / "script.bt", scenario);
    WriteFile(dir() / "kestrix.yaml", "port: " + std::to_string(port_) + "\n" +
                                          "log:\n  log_path: " + (dir() / "kestrix.log").string() +
                                          "\n  level: debug\n");
    kestrix_ = std::make_unique<KestrixProcess>(
        std::vector<std::string>{
            "-c", (dir() / "kestrix.yaml").string(), "--bpftrace.path=" + FakeBpftrace().string(),
            "--script.path=" + (dir() / "script.bt").string(), "--var.defs=" + defs},
        dir());
  }

  bool Serving() { return WaitForHttp(port_, "/healthz", 30s).has_value(); }

  std::pair<std::string, std::chrono::milliseconds> TimedScrape(const HttpHeaders& headers = {}) {
    auto begun = Clock::now();
    std::optional<HttpReply> res = HttpRequest(port_, "GET", "/metrics", headers, 30s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun);
    EXPECT_TRUE(res && res->status == 200);
    return {res ? res->body : "", took};
  }

  std::string Log() const { return ReadFile(dir() / "kestrix.log"); }

  const fs::path& dir() const { return dir_->path(); }

  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
  int port_ = 0;
  std::unique_ptr<KestrixProcess> kestrix_;
};

TEST_F(BpftraceOutput, EveryVersionEndsTheScrapeWithTheDumpAndServesTheScriptsProbes) {
  // The fake prints the one map it has; "@empty" stays empty, as an unfired probe's map does.
  const std::string scenario = std::string(kAttached) +
                               "\n@signal\n"
                               R"({"type": "map", "data": {"@full": {"a": 1, "b": 2}}})"
                               "\n";
  for (const char* version : {"0.17.0", "0.21.0-12-gabcdef", "0.22.0", "0.26.0", "0.27.1"}) {
    SCOPED_TRACE(version);
    dir_ = std::make_unique<TempDir>();
    Start(version, scenario, "full:countermap,empty:countermap");
    ASSERT_TRUE(Serving()) << kestrix_->Stderr();
    // From the very first scrape, sent the moment the service answers.
    for (int i = 0; i < 2; ++i) {
      auto [body, took] = TimedScrape();
      EXPECT_LT(took, 2500ms);
      EXPECT_NE(body.find("bpftrace_script_full{key=\"a\"} 1\n"), std::string::npos) << body;
      EXPECT_EQ(body.find("bpftrace_script_empty"), std::string::npos) << body;
      EXPECT_NE(body.find("bpftrace_script_probes_total 2\n"), std::string::npos) << body;
      // Nothing of kestrix's own but the probes bpftrace left out, which are always served.
      EXPECT_EQ(Count(body, "kestrix"), 3u) << body;
      EXPECT_EQ(SeriesValue(body, "kestrix_bpftrace_probes_skipped{script=\"script\"}"), 0.0)
          << body;
    }
    EXPECT_EQ(Log().find("Timed out"), std::string::npos) << Log();
    EXPECT_NE(Log().find(std::string("bpftrace version: ") + version), std::string::npos) << Log();
    kestrix_.reset();
  }
}

TEST_F(BpftraceOutput, ADumpThatNeverEndsEndsTheScrapeAtTheLineWait) {
  // A line every 10 ms, none of which ends the dump: each scrape ends at the line wait (or the
  // scraper's own timeout) with what it has, and none waits behind another.
  const std::string scenario = std::string(kAttached) +
                               "\n@signal\n"
                               R"(%every 10 {"type": "map", "data": {"@other": 1}})"
                               "\n%sleep 3600\n";
  for (const char* version : {"0.17.0", "0.27.1"}) {
    SCOPED_TRACE(version);
    dir_ = std::make_unique<TempDir>();
    Start(version, scenario, "a");
    ASSERT_TRUE(Serving()) << kestrix_->Stderr();
    auto [body, took] = TimedScrape();
    EXPECT_GE(took, 4s);
    EXPECT_LT(took, 7s);
    EXPECT_NE(body.find("bpftrace_script_probes_total 2\n"), std::string::npos) << body;
    EXPECT_NE(Log().find("Timed out after 5s waiting for bpftrace output; variables not seen: @a"),
              std::string::npos)
        << Log();
    std::tie(body, took) = TimedScrape({{"X-Prometheus-Scrape-Timeout-Seconds", "2"}});
    EXPECT_LT(took, 3s);
    kestrix_.reset();
  }
}

TEST_F(BpftraceOutput, AnUnreadableVersionIsAWarningAndDrivesBpftraceAsTheOldLine) {
  Start("unknown", std::string(kAttached) + "\n@signal\n%count c\n", "c:counter");
  ASSERT_TRUE(Serving()) << kestrix_->Stderr();
  auto [body, took] = TimedScrape();
  EXPECT_NE(body.find("bpftrace_script_c 1\n"), std::string::npos) << body;
  EXPECT_NE(Log().find("WARNING"), std::string::npos) << Log();
  EXPECT_NE(Log().find("--version"), std::string::npos) << Log();
}

// On new versions bpftrace allows one SIGUSR1 probe: a script with its own can be read through
// kestrix's probe only, which a stand-in never fires.
TEST_F(BpftraceOutput, AScriptWithItsOwnSignalProbeNeedsKestrixsProbeOnNewVersions) {
  Start("0.23.5", std::string(kAttached) + "\n// self:signal:SIGUSR1 in a comment is no probe\n",
        "c:counter");
  ASSERT_TRUE(Serving()) << kestrix_->Stderr();
  kestrix_.reset();
  Start("0.23.5", "self:signal:SIGUSR1 { print(@c); }\n" + std::string(kAttached) + "\n",
        "c:counter");
  std::optional<int> status = kestrix_->WaitExit(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_NE(kestrix_->Stderr().find("has a self:signal:SIGUSR1 probe of its own"),
            std::string::npos)
      << kestrix_->Stderr();
}

TEST_F(BpftraceOutput, KeysThatAreNotUtf8CostOnlyThemselves) {
  // A process named with bytes that are not UTF-8, between two good keys, and a variable after
  // the map in the same dump.
  WriteFile(dir() / "bad-key.json",
            "{\"type\": \"map\", \"data\": {\"@comms\": {\"sshd\": 3, \"bad\xff\xfe\": 4, "
            "\"cron\": 5}}}\n{\"type\": \"map\", \"data\": {\"@total\": 12}}\n");
  Start("0.17.0", std::string(kAttached) + "\n@signal\n%file " + (dir() / "bad-key.json").string(),
        "comms:countermap,total:counter");
  ASSERT_TRUE(Serving()) << kestrix_->Stderr();
  auto [body, took] = TimedScrape();
  EXPECT_NE(body.find("bpftrace_script_comms{key=\"sshd\"} 3\n"), std::string::npos) << body;
  EXPECT_NE(body.find("bpftrace_script_comms{key=\"cron\"} 5\n"), std::string::npos) << body;
  EXPECT_NE(body.find("bpftrace_script_total 12\n"), std::string::npos) << body;
  EXPECT_NE(Log().find("@comms"), std::string::npos) << "the warning names the variable";

  // What is served passes promtool, and the protocol-buffer form is served too.
  WriteFile(dir() / "scrape.txt", body);
  ShellOutcome lint = PromtoolCheck(dir() / "scrape.txt");
  EXPECT_TRUE(lint.exitCode == 0 || lint.exitCode == 3) << lint.output;
  auto [proto, protoTook] =
      TimedScrape({{"Accept",
                    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                    "encoding=delimited"}});
  EXPECT_NE(proto.find("sshd"), std::string::npos);
}

TEST_F(BpftraceOutput, APrintingScriptNeverBlocksBetweenScrapes) {
  // 200,000 lines printed right after the start, while nobody scrapes: far more than a pipe
  // holds. The fake writes down the longest time one of its writes took.
  const fs::path record = dir() / "longest-write";
  Start("0.17.0",
        std::string(kAttached) + "\n%flood 200000 " + record.string() + "\n@signal\n%count c\n",
        "c:counter");
  ASSERT_TRUE(Serving()) << kestrix_->Stderr();
  ASSERT_TRUE(WaitForFile(record, "\n", 60s)) << "the fake's writes blocked";
  double longest = std::stod(ReadFile(record));
  EXPECT_LT(longest, 2.0);  // blocked, it would wait for the next scrape, which never came
  auto [body, took] = TimedScrape();
  EXPECT_NE(body.find("bpftrace_script_c 1\n"), std::string::npos) << body;
  EXPECT_EQ(body.find("line "), std::string::npos);
}

}  // namespace
}  // namespace kestrix::e2e
