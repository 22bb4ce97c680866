// A script's CPU ceiling on the real bpftrace: a script on a tracepoint that a busy loop of
// system calls keeps firing goes over its `max_cpu` and is stopped within its window, with the
// reason in the log and in /-/ready, and counted; a cheap script beside it answers every scrape
// meanwhile.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "e2e/harness.hpp"

namespace kestrix::e2e {
namespace {

constexpr const char* kHot = "tracepoint:syscalls:sys_enter_getppid { @n = count(); }\n";
constexpr const char* kCheap = "interval:s:1 { @ticks = count(); }\n";
// As many getppid calls as one CPU makes: each runs the hot script's program.
constexpr const char* kBusyLoop = "import os\nwhile True: os.getppid()\n";

TEST(CpuCeiling, AScriptOverItsCeilingIsStoppedWhileTheOthersServe) {
  if (!RealBpftraceUsable()) GTEST_SKIP() << "bpftrace cannot attach on this machine";
  TempDir dir;
  const int port = FreePort();
  const std::string log = dir / "kestrix.log";
  WriteFile(dir / "kestrix.yaml",
            fmt::format("address: 127.0.0.1\nport: {}\nlog:\n  log_path: {}\nscripts:\n"
                        "  - path: {}\n    max_cpu: 1%\n  - path: {}\n",
                        port, log, dir.Write("hot.bt", kHot), dir.Write("cheap.bt", kCheap)));
  auto kestrix = StartKestrix({"-c", dir / "kestrix.yaml"}, dir.path());
  ASSERT_TRUE(PollUntil(60s, [&] {
    std::optional<HttpReply> ready = HttpRequest(port, "GET", "/-/ready", {}, 5s);
    return (ready && ready->status == 200) || !kestrix->Running();
  })) << kestrix->Stderr();
  ASSERT_TRUE(kestrix->Running()) << kestrix->Stderr();

  // The loop runs in a process group of its own, ended with its owner.
  KestrixProcess busy({"-c", kBusyLoop}, dir.path(), "/usr/bin/python3");
  const auto began = std::chrono::steady_clock::now();
  // The hot script is judged once its first whole window has passed; the loop makes it cost
  // several percent of a CPU from its start.
  std::string readyBody;
  size_t scrapes = 0;
  const bool stopped = PollUntil(40s, [&] {
    std::optional<HttpReply> metrics = HttpRequest(port, "GET", "/metrics", {}, 10s);
    EXPECT_TRUE(metrics && metrics->status == 200);
    if (!metrics) return false;
    ++scrapes;
    EXPECT_TRUE(SeriesValue(metrics->body, "bpftrace_cheap_probes_total")) << metrics->body;
    std::optional<HttpReply> ready = HttpRequest(port, "GET", "/-/ready", {}, 5s);
    if (!ready) return false;
    readyBody = ready->body;
    std::optional<double> stops =
        SeriesValue(metrics->body, "kestrix_bpftrace_ceiling_stops_total{script=\"hot\"}");
    return stops && *stops >= 1 && ready->body.find("over its CPU ceiling") != std::string::npos;
  });
  ASSERT_TRUE(stopped) << readyBody << ReadFile(log);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  EXPECT_GT(scrapes, 0u);

  // The measured share with one decimal, and the ceiling as written.
  const std::regex reason(R"(over its CPU ceiling: [0-9]+\.[0-9]% > 1%)");
  EXPECT_TRUE(std::regex_search(readyBody, reason)) << readyBody;
  EXPECT_NE(readyBody.find("\ncheap: up, 1 probes attached"), std::string::npos) << readyBody;
  const std::string logText = ReadFile(log);
  EXPECT_TRUE(std::regex_search(
      logText, std::regex(R"(\[WARNING\].*Script hot is stopped, over its CPU ceiling: )"
                          R"([0-9]+\.[0-9]% > 1%)")))
      << logText;
  EXPECT_NE(logText.find("Script hot is down (over its CPU ceiling: "), std::string::npos);
  // The cheap one, which no ceiling can stop, has no count, and kestrix goes on.
  std::optional<HttpReply> metrics = HttpRequest(port, "GET", "/metrics", {}, 10s);
  ASSERT_TRUE(metrics);
  EXPECT_EQ(SeriesValue(metrics->body, "kestrix_bpftrace_ceiling_stops_total{script=\"cheap\"}"),
            std::nullopt)
      << metrics->body;
  EXPECT_TRUE(kestrix->Running());
}

// With one script a ceiling stop is not the child's failure, which would end kestrix: the script
// starts again after its backoff, and kestrix serves on.
TEST(CpuCeiling, TheOneScriptOverItsCeilingStartsAgain) {
  if (!RealBpftraceUsable()) GTEST_SKIP() << "bpftrace cannot attach on this machine";
  TempDir dir;
  const int port = FreePort();
  const std::string log = dir / "kestrix.log";
  WriteFile(dir / "kestrix.yaml",
            fmt::format("address: 127.0.0.1\nport: {}\nlog:\n  log_path: {}\nscript_path: {}\n"
                        "max_cpu: 1%\n",
                        port, log, dir.Write("hot.bt", kHot)));
  auto kestrix = StartKestrix({"-c", dir / "kestrix.yaml"}, dir.path());
  ASSERT_TRUE(PollUntil(60s, [&] {
    std::optional<HttpReply> ready = HttpRequest(port, "GET", "/-/ready", {}, 5s);
    return (ready && ready->status == 200) || !kestrix->Running();
  })) << kestrix->Stderr();
  KestrixProcess busy({"-c", kBusyLoop}, dir.path(), "/usr/bin/python3");
  std::string readyBody;
  const bool back = PollUntil(60s, [&] {
    std::optional<HttpReply> ready = HttpRequest(port, "GET", "/-/ready", {}, 5s);
    if (!ready) return false;
    readyBody = ready->body;
    return ready->status == 200 &&
           ready->body.find(
               "hot: up, 1 probes attached, 0 left out, 1 restarts, last error: over "
               "its CPU ceiling: ") != std::string::npos;
  });
  EXPECT_TRUE(back) << readyBody << ReadFile(log);
  EXPECT_TRUE(kestrix->Running()) << kestrix->Stderr();
}

}  // namespace
}  // namespace kestrix::e2e
