// A real Prometheus server scrapes kestrix (on the real bpftrace and the example script, with
// kestrix's own metrics turned on) every second over loopback; what Prometheus stored must be
// what kestrix served. Once as Prometheus asks by default (text, gzip), once with native
// histograms on, which makes it ask for the length-delimited protocol-buffer form. promtool
// lints a scrape.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <sstream>

#include "e2e/harness.hpp"

namespace kestrix::e2e {
namespace {

class PrometheusScrape : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!RealBpftraceUsable()) GTEST_SKIP() << "bpftrace cannot attach on this machine";
    if (!fs::exists("/usr/bin/prometheus")) GTEST_SKIP() << "no prometheus";
    port_ = FreePort();
    WriteFile(dir_ / "kestrix.yaml",
              "port: " + std::to_string(port_) + "\n" +
                  "log:\n  log_path: " + (dir_ / "kestrix.log") + "\n" +
                  "script_path: " + (SourceDir() / "examples/syscalls.bt").string() + "\n" +
                  "var_defs: syscalls:countermap,total:counter,read_bytes:hist\n");
    kestrix_ = std::make_unique<KestrixProcess>(
        std::vector<std::string>{"-c", dir_ / "kestrix.yaml", "--web.enable-exporter-metrics"},
        dir_.path());
    ASSERT_TRUE(kestrix_->WaitForStderr("bpftrace started successfully", 60s))
        << kestrix_->Stderr();
    ASSERT_TRUE(WaitForHttp(port_, "/healthz", 20s));

    std::vector<std::string> args;
    if (GetParam()) args.push_back("--enable-feature=native-histograms");
    prometheus_ = std::make_unique<PrometheusServer>(dir_ / "prom", port_, args);
    ASSERT_TRUE(prometheus_->Ready()) << prometheus_->Stderr();
  }

  std::optional<double> WaitForQuery(const std::string& expr) {
    return prometheus_->WaitForQuery(expr);
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<KestrixProcess> kestrix_;
  std::unique_ptr<PrometheusServer> prometheus_;
};

TEST_P(PrometheusScrape, StoresWhatKestrixServed) {
  ASSERT_EQ(WaitForQuery("up{job=\"kestrix\"} == 1"), 1.0) << prometheus_->Stderr();
  EXPECT_EQ(WaitForQuery("bpftrace_syscalls_probes_total"), 2.0);

  // Counters only rise, so what Prometheus stored lies below what a later scrape shows.
  std::optional<double> storedTotal = WaitForQuery("bpftrace_syscalls_total");
  std::optional<double> storedInf =
      WaitForQuery("bpftrace_syscalls_read_bytes_bucket{le=\"+Inf\"}");
  std::optional<double> storedCount = WaitForQuery("bpftrace_syscalls_read_bytes_count");
  std::optional<double> storedKeys = WaitForQuery("count(bpftrace_syscalls_syscalls)");
  auto scrape = HttpRequest(port_, "GET", "/metrics");
  ASSERT_TRUE(scrape);
  ASSERT_TRUE(storedTotal && storedInf && storedCount && storedKeys);
  EXPECT_GT(*storedTotal, 0);
  EXPECT_LE(*storedTotal, SeriesValue(scrape->body, "bpftrace_syscalls_total").value_or(0));
  EXPECT_EQ(*storedInf, *storedCount);
  EXPECT_GE(*storedKeys, 1);
  EXPECT_EQ(WaitForQuery("bpftrace_syscalls_read_bytes_sum"), -1.0);
}

TEST_P(PrometheusScrape, StoresKestrixsOwnMetrics) {
  ASSERT_EQ(WaitForQuery("up{job=\"kestrix\"} == 1"), 1.0) << prometheus_->Stderr();
  EXPECT_EQ(WaitForQuery("kestrix_build_info{version=\"1.0.0\",bpftrace_version=\"0.17.0\"}"), 1.0);
  EXPECT_GT(WaitForQuery("process_resident_memory_bytes").value_or(0), 0);
  EXPECT_GT(WaitForQuery("process_start_time_seconds").value_or(0), 0);
  EXPECT_EQ(WaitForQuery("kestrix_bpftrace_up"), 1.0);
  EXPECT_GT(WaitForQuery("kestrix_bpftrace_read_lines_total").value_or(0), 0);
  // A collection of Prometheus's scrapes read its whole answer.
  EXPECT_EQ(WaitForQuery("kestrix_scrape_success == 1"), 1.0);
  EXPECT_GT(WaitForQuery("kestrix_scrape_duration_seconds").value_or(0), 0);
}

INSTANTIATE_TEST_SUITE_P(Forms, PrometheusScrape, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "NativeHistograms" : "Default");
                         });

TEST(Promtool, AcceptsAScrape) {
  if (!RealBpftraceUsable()) GTEST_SKIP() << "bpftrace cannot attach on this machine";
  TempDir dir;
  int port = FreePort();
  WriteFile(dir / "kestrix.yaml",
            "port: " + std::to_string(port) + "\n" + "log:\n  log_path: " + (dir / "kestrix.log") +
                "\n" + "script_path: " + (SourceDir() / "examples/syscalls.bt").string() + "\n" +
                "var_defs: syscalls:countermap,total:counter,read_bytes:hist\n");
  KestrixProcess kestrix({"-c", dir / "kestrix.yaml"}, dir.path());
  ASSERT_TRUE(kestrix.WaitForStderr("bpftrace started successfully", 60s)) << kestrix.Stderr();
  ASSERT_TRUE(WaitForHttp(port, "/healthz", 20s));
  auto scrape = HttpRequest(port, "GET", "/metrics");
  ASSERT_TRUE(scrape && scrape->status == 200);
  WriteFile(dir / "scrape.txt", scrape->body);

  ShellOutcome lint = PromtoolCheck(dir / "scrape.txt");
  // Lint hints (exit status 3) are acceptable; a parse error (status 1) is not.
  EXPECT_TRUE(lint.exitCode == 0 || lint.exitCode == 3) << lint.output;
  EXPECT_EQ(lint.output.find("error while linting"), std::string::npos) << lint.output;
}

}  // namespace
}  // namespace kestrix::e2e
