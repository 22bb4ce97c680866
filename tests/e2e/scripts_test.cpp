// Several scripts under one kestrix, on the real bpftrace: bpftrace's own tools served together
// and a killed child marked down and started again while the others serve; a reload under a
// steady load of scrapes, good and bad; the start times of counters, in the protocol-buffer reply
// and as Debian 13's Prometheus reads them; and the run time of the probes growing with what
// they trace.
#include <fcntl.h>
#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "e2e/harness.hpp"
#include "e2e/proto_reply.hpp"
#include "io/prometheus/client/metrics.pb.h"

namespace kestrix::e2e {
namespace {

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One kestrix serving the scripts it is given through the configuration's list, with its own
// metrics and the reload API on.
class ManyScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RealBpftraceUsable()) GTEST_SKIP() << "bpftrace cannot attach on this machine";
    port_ = FreePort();
  }

  // The configuration that lists `scripts`.
  std::string Config(const std::vector<fs::path>& scripts) const {
    std::string yaml =
        fmt::format("port: {}\nlog:\n  log_path: {}\nscripts:\n", port_, dir_ / "kestrix.log");
    for (const fs::path& script : scripts) yaml += fmt::format("  - path: {}\n", script.string());
    return yaml;
  }

  void Start(const std::vector<fs::path>& scripts) {
    WriteFile(dir_ / "kestrix.yaml", Config(scripts));
    kestrix_ = std::make_unique<KestrixProcess>(
        std::vector<std::string>{"-c", dir_ / "kestrix.yaml", "--web.enable-exporter-metrics",
                                 "--web.enable-lifecycle"},
        dir_.path());
    ASSERT_TRUE(PollUntil(60s, [&] {
      return Count(kestrix_->Stderr(), "bpftrace started successfully") >= scripts.size() ||
             !kestrix_->Running();
    }));
    ASSERT_TRUE(WaitForHttp(port_, "/healthz", 20s)) << kestrix_->Stderr();
  }

  std::string Scrape() {
    std::optional<HttpReply> reply = HttpRequest(port_, "GET", "/metrics", {}, 30s);
    EXPECT_TRUE(reply && reply->status == 200);
    return reply ? reply->body : "";
  }

  std::map<std::string, double> ScrapeStartTimes() {
    std::optional<HttpReply> reply =
        HttpRequest(port_, "GET", "/metrics", {{"Accept", kProtobuf}}, 30s);
    EXPECT_TRUE(reply && reply->status == 200);
    return reply ? StartTimes(DecodeFamilies(reply->body)) : std::map<std::string, double>{};
  }

  // The bpftrace that runs `script` (its copy keeps the file's name).
  std::optional<pid_t> ChildOf(const std::string& script) {
    return ChildWith(kestrix_->pid(), "/" + script + ".bt");
  }

  std::string Log() const { return ReadFile(dir_ / "kestrix.log"); }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<KestrixProcess> kestrix_;
};

// Whether a scrape serves the script: its probes gauge is always there while its child is up.
bool Serves(const std::string& body, const std::string& script) {
  return SeriesValue(body, "bpftrace_" + script + "_probes_total").has_value();
}

std::optional<double> Up(const std::string& body, const std::string& script) {
  return SeriesValue(body, "kestrix_bpftrace_up{script=\"" + script + "\"}");
}

TEST_F(ManyScripts, ThreeToolsServeTogetherAndAKilledOneComesBackWhileTheOthersServe) {
  std::string why;
  std::optional<RealBpftraceBinary> bpftrace = FindRealBpftrace(BpftraceLine::kDebian017, why);
  if (!bpftrace || bpftrace->tools.empty()) GTEST_SKIP() << "no bpftrace tools: " << why;
  // Counts by system call and command, block I/O sizes by command, and new processes a second:
  // tools that attach on a kernel without kprobes, read as they are.
  const std::vector<std::string> tools = {"syscount", "bitesize", "pidpersec"};
  std::vector<fs::path> scripts;
  for (const std::string& tool : tools) scripts.push_back(bpftrace->tools / (tool + ".bt"));
  Start(scripts);

  for (int i = 0; i < 3; ++i) {
    std::string body = Scrape();
    for (const std::string& tool : tools) {
      EXPECT_TRUE(Serves(body, tool)) << tool << "\n" << body;
      EXPECT_EQ(Up(body, tool), 1.0) << tool;
    }
    EXPECT_NE(body.find("bpftrace_syscount_process{key=\""), std::string::npos) << body;
  }
  const std::map<std::string, double> before = ScrapeStartTimes();
  ASSERT_TRUE(before.count("bpftrace_syscount_process")) << "no start time on a counter map";

  // One child killed: the others serve every scrape; it is down for its backoff, out of the
  // reply, then back.
  std::optional<pid_t> syscount = ChildOf("syscount");
  ASSERT_TRUE(syscount);
  ASSERT_EQ(::kill(*syscount, SIGKILL), 0);
  bool sawDown = false;
  bool back = PollUntil(20s, [&] {
    std::string body = Scrape();
    EXPECT_TRUE(Serves(body, "bitesize") && Serves(body, "pidpersec")) << body;
    EXPECT_EQ(Up(body, "bitesize"), 1.0);
    // The scrape that learns of the end may still have collected the child before it ended;
    // the next ones leave it out.
    if (Up(body, "syscount") == 0.0) {
      if (sawDown) {
        EXPECT_FALSE(Serves(body, "syscount")) << body;
      }
      sawDown = true;
    }
    return sawDown && Up(body, "syscount") == 1.0 && Serves(body, "syscount");
  });
  EXPECT_TRUE(sawDown);
  ASSERT_TRUE(back) << Log();
  EXPECT_TRUE(kestrix_->Running());
  std::optional<pid_t> again = ChildOf("syscount");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *syscount);

  // What the new child counts started when it attached; the others' counts did not restart.
  const std::map<std::string, double> after = ScrapeStartTimes();
  ASSERT_TRUE(after.count("bpftrace_syscount_process"));
  EXPECT_GT(after.at("bpftrace_syscount_process"), before.at("bpftrace_syscount_process"));
  EXPECT_LE(after.at("bpftrace_syscount_process"), WallSeconds());
  for (const auto& [family, time] : after) {
    if (!family.starts_with("bpftrace_syscount_") && before.count(family)) {
      EXPECT_EQ(time, before.at(family)) << family;
    }
  }

  // The log tells each step.
  std::string log = Log();
  size_t at = 0;
  for (const char* step :
       {"Script syscount is down (signal: killed); bpftrace starts again in 1s",
        "Starting bpftrace again for script syscount", "Script syscount is up again"}) {
    at = log.find(step, at);
    EXPECT_NE(at, std::string::npos) << step << "\n" << log;
  }
  EXPECT_NE(kestrix_->Stderr().find("bpftrace process exited: signal: killed (script syscount)"),
            std::string::npos)
      << kestrix_->Stderr();
}

// What a scrape served of the two scripts of the reload test.
struct Served {
  int scraper = 0;      // which of the two scrapers asked
  bool ok = false;      // 200, with the script that stays
  double version = -1;  // the changing script's version gauge; -1 when it was missing
};

TEST_F(ManyScripts, AReloadUnderLoadSwitchesTheChangedScriptWithoutAGap) {
  const fs::path stays = dir_ / "stays.bt";
  const fs::path changes = dir_ / "changes.bt";
  WriteFile(stays, "tracepoint:syscalls:sys_enter_read { @reads = count(); }\n");
  auto versioned = [](int version) {
    return fmt::format(
        "BEGIN {{ @version = {}; }}\ntracepoint:syscalls:sys_enter_openat {{ @opens = count(); "
        "}}\n",
        version);
  };
  WriteFile(changes, versioned(1));
  Start({stays, changes});
  // The map of the script that stays shows once a read has run its probe.
  ASSERT_TRUE(
      PollUntil(10s, [&] { return SeriesValue(Scrape(), "bpftrace_stays_reads").has_value(); }));
  const std::optional<double> staysStarted =
      SeriesValue(Scrape(), "kestrix_bpftrace_start_time_seconds{script=\"stays\"}");
  ASSERT_TRUE(staysStarted);

  // Two scrapers, back to back, for the whole test.
  std::atomic<bool> done{false};
  std::mutex mu;
  std::vector<Served> served;
  auto scraper = [&](int id) {
    while (!done) {
      std::optional<HttpReply> reply = HttpRequest(port_, "GET", "/metrics", {}, 30s);
      Served s;
      s.scraper = id;
      s.ok = reply && reply->status == 200 && Serves(reply->body, "stays") &&
             SeriesValue(reply->body, "bpftrace_stays_reads").has_value();
      if (reply) s.version = SeriesValue(reply->body, "bpftrace_changes_version").value_or(-1);
      std::lock_guard lock(mu);
      served.push_back(s);
    }
  };
  std::thread first(scraper, 0);
  std::thread second(scraper, 1);
  auto servedVersion = [&](double version) {
    return PollUntil(30s, [&] {
      std::lock_guard lock(mu);
      return !served.empty() && served.back().version == version;
    });
  };

  // A good edit, by SIGHUP.
  ASSERT_TRUE(servedVersion(1));
  WriteFile(changes, versioned(2));
  kestrix_->Signal(SIGHUP);
  EXPECT_TRUE(servedVersion(2)) << Log();

  // Bad edits keep what serves: a script bpftrace refuses, by the API (500, and why), then a
  // configuration that does not parse, by SIGHUP.
  WriteFile(changes, "tracepoint:syscalls:sys_enter_openat { @opens = count( }\n");
  std::optional<HttpReply> refused = HttpRequest(port_, "POST", "/-/reload", {}, 60s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_TRUE(refused->body.starts_with("failed to reload config: " + changes.string()))
      << refused->body;
  EXPECT_EQ(SeriesValue(Scrape(), "kestrix_config_last_reload_successful"), 0.0);
  WriteFile(changes, versioned(3));
  WriteFile(dir_ / "kestrix.yaml", "scripts: [\n");
  kestrix_->Signal(SIGHUP);
  EXPECT_TRUE(PollUntil(10s, [&] {
    return Count(Log(), "Failed to reload the configuration, keeping the last good one") >= 2;
  })) << Log();
  std::this_thread::sleep_for(500ms);

  // A good configuration again, by the API.
  WriteFile(dir_ / "kestrix.yaml", Config({stays, changes}));
  std::optional<HttpReply> reloaded = HttpRequest(port_, "POST", "/-/reload", {}, 60s);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->status, 200) << reloaded->body;
  EXPECT_TRUE(servedVersion(3));
  done = true;
  first.join();
  second.join();

  // Every scrape served the script that stayed and one version of the other, and each scraper
  // saw them in order: 1, 2, then 3, never back. The two scrapers' replies may interleave out of
  // order: a scrape that began before a switch can end after one that began later.
  double last[2] = {1, 1};
  size_t failed = 0;
  for (const Served& s : served) {
    if (!s.ok) ++failed;
    double& seen = last[s.scraper];
    EXPECT_TRUE(s.version == seen || s.version == seen + 1)
        << s.version << " after " << seen << " (scraper " << s.scraper << ")";
    seen = std::max(seen, s.version);
  }
  EXPECT_EQ(failed, 0u) << "of " << served.size();
  EXPECT_GT(served.size(), 20u);

  // The script that stayed kept its child all along; the reload's state is served.
  std::string body = Scrape();
  EXPECT_EQ(SeriesValue(body, "kestrix_bpftrace_start_time_seconds{script=\"stays\"}"),
            staysStarted);
  EXPECT_EQ(SeriesValue(body, "kestrix_config_last_reload_successful"), 1.0);
  EXPECT_LE(SeriesValue(body, "kestrix_config_last_reload_success_timestamp_seconds").value_or(0),
            WallSeconds());
  EXPECT_EQ(Count(kestrix_->Stderr(), "bpftrace process exited"), 0u) << kestrix_->Stderr();
}

TEST_F(ManyScripts, DebiansNewerPrometheusStoresAZeroWhereARestartedChildAttached) {
  std::optional<fs::path> prometheus = TrixiePrometheus();
  if (!prometheus) GTEST_SKIP() << "no Prometheus of Debian 13 (scripts/install-deps fetches it)";
  const fs::path reads = dir_ / "reads.bt";
  const fs::path opens = dir_ / "opens.bt";
  WriteFile(reads, "tracepoint:syscalls:sys_enter_read { @reads = count(); }\n");
  WriteFile(opens, "tracepoint:syscalls:sys_enter_openat { @opens = count(); }\n");
  Start({reads, opens});  // two scripts: a killed child is started again
  PrometheusServer server(dir_ / "prom", port_,
                          {"--enable-feature=created-timestamp-zero-ingestion"}, *prometheus);
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  ASSERT_TRUE(server.WaitForQuery("bpftrace_reads_reads > 0")) << server.Stderr();

  std::optional<pid_t> child = ChildOf("reads");
  ASSERT_TRUE(child);
  ASSERT_EQ(::kill(*child, SIGKILL), 0);
  // The new child's map shows once a read has run its probe.
  ASSERT_TRUE(PollUntil(20s, [&] {
    std::string body = Scrape();
    return Up(body, "reads") == 1.0 && SeriesValue(body, "bpftrace_reads_reads").has_value();
  })) << Log();
  const std::map<std::string, double> times = ScrapeStartTimes();
  ASSERT_TRUE(times.count("bpftrace_reads_reads"));
  // Prometheus keeps milliseconds: it stored a 0 at the very millisecond the new child attached,
  // between two of its scrapes, so that the drop reads as a restart, not a reset of its own.
  const auto ms = static_cast<int64_t>(std::floor(times.at("bpftrace_reads_reads") * 1000));
  const std::string at = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  std::optional<double> stored =
      server.WaitForQuery("timestamp(bpftrace_reads_reads @ " + at + ") == " + at);
  EXPECT_TRUE(stored) << server.QueryJson("bpftrace_reads_reads[30s]");
  EXPECT_EQ(server.Query("bpftrace_reads_reads @ " + at), 0.0);
}

TEST_F(ManyScripts, TheProbesRunTimeGrowsWithTheTracedLoad) {
  const fs::path reads = dir_ / "reads.bt";
  WriteFile(reads, "tracepoint:syscalls:sys_enter_read { @reads = count(); }\n");
  Start({reads});
  const std::string runs =
      "kestrix_bpf_program_runs_total{probe=\"tracepoint:sys_enter_read\",script=\"reads\"}";
  const std::string took =
      "kestrix_bpf_program_run_seconds_total{probe=\"tracepoint:sys_enter_read\",script=\"reads\"}";
  const std::string before = Scrape();
  ASSERT_TRUE(SeriesValue(before, runs)) << before;

  // A read loop of its own: each read runs the probe once more.
  constexpr int kReads = 100000;
  int fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char byte = 0;
  for (int i = 0; i < kReads; ++i) ASSERT_EQ(::read(fd, &byte, 1), 1);
  ::close(fd);

  const std::string after = Scrape();
  EXPECT_GE(SeriesValue(after, runs).value_or(0), *SeriesValue(before, runs) + kReads) << after;
  EXPECT_GT(SeriesValue(after, took).value_or(0), SeriesValue(before, took).value_or(0));
  // The script's map holds one entry, of the kernel's bound.
  EXPECT_EQ(SeriesValue(after, "kestrix_bpf_map_entries{map=\"AT_reads\",script=\"reads\"}"), 1.0)
      << after;
  EXPECT_GE(SeriesValue(after, "kestrix_bpf_map_max_entries{map=\"AT_reads\",script=\"reads\"}")
                .value_or(0),
            1.0);
}

}  // namespace
}  // namespace kestrix::e2e
