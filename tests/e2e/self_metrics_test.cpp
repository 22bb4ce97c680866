// kestrix's own metrics as a scraper sees them (on the fake bpftrace): off by default, so that
// the metrics path serves only what bpftrace produces; with --web.enable-exporter-metrics the
// build, the process, each collection and the bpftrace child, with values that make sense, in
// every exposition form, and accepted by promtool.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <thread>

#include "e2e/harness.hpp"

namespace kestrix::e2e {
namespace {

constexpr const char* kSelfProbesLine = R"({"type": "attached_probes", "data": {"probes": 1}})";
constexpr const char* kSelfProtobuf =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

double SelfNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The boot time the kernel reports, in Unix seconds.
double SelfBootTime() {
  std::string stat = ReadFile("/proc/stat");
  size_t at = stat.find("\nbtime ");
  return at == std::string::npos ? 0 : std::stod(stat.substr(at + 7));
}

class SelfMetrics : public ::testing::Test {
 protected:
  // kestrix on the fake bpftrace playing `scenario`, with `defs`.
  void Start(const std::string& scenario, const std::string& defs, bool selfMetrics) {
    port_ = FreePort();
    WriteFile(dir_ / "script.bt", std::string(kSelfProbesLine) + "\n" + scenario);
    WriteFile(dir_ / "kestrix.yaml", "port: " + std::to_string(port_) + "\n" +
                                         "log:\n  log_path: " + (dir_ / "kestrix.log") + "\n");
    std::vector<std::string> args = {"-c", dir_ / "kestrix.yaml",
                                     "--bpftrace.path=" + FakeBpftrace().string(),
                                     "--script.path=" + (dir_ / "script.bt"), "--var.defs=" + defs};
    if (selfMetrics) args.push_back("--web.enable-exporter-metrics");
    started_ = SelfNow();
    kestrix_ = std::make_unique<KestrixProcess>(args, dir_.path());
    ASSERT_TRUE(WaitForHttp(port_, "/healthz", 30s)) << kestrix_->Stderr();
  }

  std::string Scrape(const HttpHeaders& headers = {}) {
    std::optional<HttpReply> reply = HttpRequest(port_, "GET", "/metrics", headers, 30s);
    EXPECT_TRUE(reply && reply->status == 200);
    return reply ? reply->body : "";
  }

  TempDir dir_;
  int port_ = 0;
  double started_ = 0;
  std::unique_ptr<KestrixProcess> kestrix_;
};

TEST_F(SelfMetrics, OffByDefault) {
  Start("@signal\n%count c\n", "c:counter", false);
  std::string body = Scrape();
  EXPECT_TRUE(SeriesValue(body, "bpftrace_script_c")) << body;
  // Of kestrix's own series, only the probes bpftrace left out, which are always served: its HELP
  // and TYPE lines and the script's sample.
  EXPECT_EQ(Count(body, "kestrix_"), 3u) << body;
  EXPECT_EQ(SeriesValue(body, "kestrix_bpftrace_probes_skipped{script=\"script\"}"), 0.0) << body;
  EXPECT_EQ(body.find("process_"), std::string::npos) << body;
}

TEST_F(SelfMetrics, ServedWithSaneValues) {
  // A large map, so that each collection costs the exporter measurable CPU time.
  Start("@signal\n%count c\n%bigmap m 20000\n", "c:counter,m:map", true);
  std::string first = Scrape();
  const double now = SelfNow();

  // The build, with the bpftrace version kestrix read (the fake plays 0.17.0).
  std::smatch build;
  ASSERT_TRUE(std::regex_search(
      first, build,
      std::regex("\nkestrix_build_info\\{bpftrace_version=\"0.17.0\",revision=\"([^\"]*)\","
                 "version=\"1.0.0\"\\} 1\n")))
      << first;
  EXPECT_TRUE(std::regex_match(build[1].str(), std::regex("[0-9a-f]{40}|unknown"))) << build[1];

  // The process.
  std::optional<double> start = SeriesValue(first, "process_start_time_seconds");
  ASSERT_TRUE(start) << first;
  EXPECT_LE(*start, now);
  EXPECT_GE(*start, SelfBootTime());
  EXPECT_GE(*start, started_ - 2);  // the boot time is whole seconds
  std::optional<double> fds = SeriesValue(first, "process_open_fds");
  ASSERT_TRUE(fds);
  EXPECT_GE(*fds, 4);  // the standard streams and the listening socket, at least
  EXPECT_GE(SeriesValue(first, "process_max_fds").value_or(0), *fds);
  EXPECT_GT(SeriesValue(first, "process_threads").value_or(0), 1);
  EXPECT_GT(SeriesValue(first, "process_resident_memory_bytes").value_or(0), 0);
  EXPECT_GE(SeriesValue(first, "process_virtual_memory_bytes").value_or(0),
            SeriesValue(first, "process_resident_memory_bytes").value_or(0));

  // The collection, and the child.
  EXPECT_EQ(SeriesValue(first, "kestrix_scrape_success{script=\"script\"}"), 1.0) << first;
  EXPECT_GT(SeriesValue(first, "kestrix_scrape_duration_seconds{script=\"script\"}").value_or(0),
            0);
  EXPECT_EQ(SeriesValue(first, "kestrix_bpftrace_up{script=\"script\"}"), 1.0);
  std::optional<double> childStart =
      SeriesValue(first, "kestrix_bpftrace_start_time_seconds{script=\"script\"}");
  ASSERT_TRUE(childStart);
  EXPECT_GE(*childStart, started_);
  EXPECT_LE(*childStart, now);
  EXPECT_GE(*childStart, *start);

  // CPU time, and what was read of bpftrace, rise from scrape to scrape (CPU time counts in
  // ticks: a few scrapes may pass before the next one).
  const double cpu = SeriesValue(first, "process_cpu_seconds_total").value_or(-1);
  EXPECT_GE(cpu, 0);
  std::string later;
  for (int i = 0; i < 50; ++i) {
    later = Scrape();
    if (SeriesValue(later, "process_cpu_seconds_total").value_or(0) > cpu) break;
  }
  EXPECT_GT(SeriesValue(later, "process_cpu_seconds_total").value_or(0), cpu) << later;
  EXPECT_GT(SeriesValue(later, "kestrix_bpftrace_read_bytes_total{script=\"script\"}").value_or(0),
            SeriesValue(first, "kestrix_bpftrace_read_bytes_total{script=\"script\"}").value_or(0));
  EXPECT_GT(SeriesValue(later, "kestrix_bpftrace_read_lines_total{script=\"script\"}").value_or(0),
            SeriesValue(first, "kestrix_bpftrace_read_lines_total{script=\"script\"}").value_or(0));
  EXPECT_EQ(SeriesValue(later, "process_start_time_seconds"), start);

  // The protocol-buffer form carries them too.
  std::optional<HttpReply> proto =
      HttpRequest(port_, "GET", "/metrics", {{"Accept", kSelfProtobuf}}, 30s);
  ASSERT_TRUE(proto && proto->status == 200);
  for (const char* name : {"kestrix_build_info", "process_cpu_seconds_total",
                           "kestrix_scrape_success", "kestrix_bpftrace_read_lines_total"}) {
    EXPECT_NE(proto->body.find(name), std::string::npos) << name;
  }

  if (!fs::exists("/usr/bin/promtool")) GTEST_SKIP() << "no promtool to lint the scrape";
  WriteFile(dir_ / "scrape.txt", later);
  ShellOutcome lint = PromtoolCheck(dir_ / "scrape.txt");
  // Lint hints (exit status 3) would be acceptable; a parse error (status 1) is not.
  EXPECT_TRUE(lint.exitCode == 0 || lint.exitCode == 3) << lint.output;
  EXPECT_EQ(lint.output.find("error while linting"), std::string::npos) << lint.output;
}

TEST_F(SelfMetrics, ScrapeSuccessIsZeroWhenTheAnswerDidNotCome) {
  // The first answer is withheld for three seconds, beyond the scrape's timeout of one; the
  // later ones come at once.
  Start("@signal\n%sleep 3\n@signal\n%count c\n", "c:counter", true);
  std::string body = Scrape({{"X-Prometheus-Scrape-Timeout-Seconds", "1"}});
  EXPECT_EQ(SeriesValue(body, "kestrix_scrape_success{script=\"script\"}"), 0.0) << body;
  EXPECT_FALSE(SeriesValue(body, "bpftrace_script_c")) << body;
  std::optional<double> took =
      SeriesValue(body, "kestrix_scrape_duration_seconds{script=\"script\"}");
  ASSERT_TRUE(took) << body;
  EXPECT_GT(*took, 0);
  EXPECT_EQ(SeriesValue(body, "kestrix_bpftrace_up{script=\"script\"}"), 1.0);

  // Once the withheld answer has gone by, a collection reads its whole answer again.
  std::this_thread::sleep_for(3500ms);
  body = Scrape({{"X-Prometheus-Scrape-Timeout-Seconds", "1"}});
  EXPECT_EQ(SeriesValue(body, "kestrix_scrape_success{script=\"script\"}"), 1.0) << body;
  EXPECT_EQ(SeriesValue(body, "bpftrace_script_c"), 2.0) << body;
}

}  // namespace
}  // namespace kestrix::e2e
