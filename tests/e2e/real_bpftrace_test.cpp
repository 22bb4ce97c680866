// kestrix on the real bpftrace and the example script: it attaches, scrapes show live values,
// and SIGTERM stops it in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <sstream>

#include "e2e/harness.hpp"

namespace kestrix::e2e {
namespace {

// One kestrix process runs per test, with its configuration and log in a temporary directory of
// its own. The test compares two scrapes of it, then ends it and reads its log. dir_ is declared
// before kestrix_, so the process object is destroyed before the directory it works in.
class RealBpftrace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RealBpftraceUsable()) GTEST_SKIP() << "bpftrace cannot attach on this machine";
    port_ = FreePort();
    WriteFile(dir_ / "kestrix.yaml",
              "port: " + std::to_string(port_) + "\n" +
                  "log:\n  log_path: " + (dir_ / "kestrix.log") + "\n" +
                  "script_path: " + (SourceDir() / "examples/syscalls.bt").string() + "\n" +
                  "var_defs: syscalls:countermap,total:counter,read_bytes:hist\n");
    kestrix_ = std::make_unique<KestrixProcess>(
        std::vector<std::string>{"-c", dir_ / "kestrix.yaml"}, dir_.path());
    // A fatal failure here or on the health check below keeps the test body from running, so it
    // never scrapes a server that is not up.
    ASSERT_TRUE(kestrix_->WaitForStderr("bpftrace started successfully (attached to ", 60s))
        << kestrix_->Stderr();
    ASSERT_TRUE(WaitForHttp(port_, "/healthz", 20s));
  }

  std::string Scrape() {
    std::optional<HttpReply> res = HttpRequest(port_, "GET", "/metrics");
    EXPECT_TRUE(res && res->status == 200);
    return res ? res->body : "";
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<KestrixProcess> kestrix_;
};

TEST_F(RealBpftrace, ScrapesShowLiveValuesAndSigtermStopsInOrder) {
  std::string first = Scrape();
  // The total must rise strictly, so the script needs time to count at least one more read between
  // the scrapes.
  std::this_thread::sleep_for(1s);
  std::string second = Scrape();

  EXPECT_EQ(SeriesValue(second, "bpftrace_syscalls_probes_total"), 2.0) << second;
  std::optional<double> total1 = SeriesValue(first, "bpftrace_syscalls_total");
  std::optional<double> total2 = SeriesValue(second, "bpftrace_syscalls_total");
  ASSERT_TRUE(total1 && total2) << first;
  EXPECT_GT(*total2, *total1);
  EXPECT_NE(second.find("# TYPE bpftrace_syscalls_syscalls counter"), std::string::npos);
  EXPECT_NE(second.find("bpftrace_syscalls_syscalls{key=\""), std::string::npos);

  // Buckets are cumulative: each bound's count is at least the one before, up to +Inf = count.
  std::istringstream lines(second);
  double previous = 0;
  int buckets = 0;
  for (std::string line; std::getline(lines, line);) {
    // The opening brace keeps out the TYPE line and the _sum and _count series.
    if (!line.starts_with("bpftrace_syscalls_read_bytes_bucket{")) continue;
    // The value follows the last space: a line ending in le="+Inf"} 42 gives 42.
    double value = std::stod(line.substr(line.rfind(' ') + 1));
    EXPECT_GE(value, previous) << line;
    previous = value;
    ++buckets;
  }
  EXPECT_GT(buckets, 1) << second;
  EXPECT_EQ(SeriesValue(second, "bpftrace_syscalls_read_bytes_count"), previous);
  EXPECT_EQ(SeriesValue(second, "bpftrace_syscalls_read_bytes_sum"), -1.0);

  kestrix_->Signal(SIGTERM);
  std::optional<int> status = kestrix_->WaitExit(5s);
  ASSERT_TRUE(status);
  // The status is the raw wait status; a process killed by SIGTERM instead of exiting by itself
  // fails WIFEXITED.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  std::string log = ReadFile(dir_ / "kestrix.log");
  size_t at = 0;
  for (const char* text :
       {"service received signal: terminated", "Stopping Server", "Shutting down server...",
        "Server gracefully stopped", "Exit exporter server completed"}) {
    // Each search starts where the previous text was found, so a message logged too early is not
    // found.
    at = log.find(text, at);
    ASSERT_NE(at, std::string::npos) << text << "\n" << log;
  }
}

}  // namespace
}  // namespace kestrix::e2e
