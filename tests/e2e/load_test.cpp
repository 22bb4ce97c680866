// A bounded load on loopback: concurrent scrapes together with a flood of "/healthz" and of
// unknown paths over many keep-alive connections, driven by wrk for a few seconds. The program
// must answer throughout, and afterwards be back to its idle threads and descriptors, with its
// memory near the idle figure.
//
// The figures are printed, for RELIABILITY.md.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "e2e/harness.hpp"

namespace kestrix::e2e {
namespace {

constexpr const char* kWrk = "/usr/bin/wrk";
constexpr int kLoadSeconds = 4;
constexpr int kFloodConnections = 96;
constexpr int kScrapeConnections = 4;
// How far above its idle figure the resident memory may stay once the load is over: what the
// allocator keeps of the connection threads' arenas and stacks.
constexpr size_t kRssSlackKiB = 8 * 1024;

// The figures of one wrk run.
struct WrkFigures {
  uint64_t requests = 0;
  uint64_t non2xx3xx = 0;
  uint64_t socketErrors = 0;
  double perSecond = 0;
};

WrkFigures Parse(const std::string& out) {
  WrkFigures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"((\d+) requests in)"))) f.requests = std::stoull(m[1]);
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) {
    f.non2xx3xx = std::stoull(m[1]);
  }
  if (std::regex_search(out, m,
                        std::regex(R"(connect (\d+), read (\d+), write (\d+), timeout (\d+))"))) {
    for (int i = 1; i <= 4; ++i) f.socketErrors += std::stoull(m[i]);
  }
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    f.perSecond = std::stod(m[1]);
  }
  return f;
}

TEST(Load, ScrapesAndAFloodOfKeepAliveRequestsLeaveNothingBehind) {
  if (!fs::exists(kWrk)) GTEST_SKIP() << "no wrk";
  TempDir dir;
  int port = FreePort();
  WriteFile(dir / "script.bt",
            "{\"type\": \"attached_probes\", \"data\": {\"probes\": 2}}\n"
            "@signal\n"
            "%count hits\n"
            "{\"type\": \"hist\", \"data\": {\"@lat\": [{\"min\": 0, \"max\": 1, \"count\": 3}, "
            "{\"min\": 1, \"max\": 2, \"count\": 4}]}}\n");
  WriteFile(dir / "kestrix.yaml",
            "address: 127.0.0.1\nport: " + std::to_string(port) +
                "\nlog:\n  level: info\n  log_path: " + (dir / "kestrix.log") + "\n");
  // Paths the flood cycles through: the health answer and a few that no route takes.
  WriteFile(dir / "paths.lua",
            "local paths = {\"/healthz\", \"/no/such/page\", \"/healthz\", \"/missing?x=1\",\n"
            "               \"/healthz\", \"/metrics/x\"}\n"
            "local i = 0\n"
            "request = function()\n"
            "  i = i + 1\n"
            "  return wrk.format(\"GET\", paths[(i % #paths) + 1])\n"
            "end\n");
  KestrixProcess kestrix({"-c", dir / "kestrix.yaml", "--bpftrace.path=" + FakeBpftrace().string(),
                          "--script.path=" + (dir / "script.bt"), "--var.defs=hits,lat:hist"},
                         dir.path());
  ASSERT_TRUE(WaitForHttp(port, "/healthz", 30s)) << kestrix.Stderr();
  // Warm up every path once, then take the idle figures.
  for (const char* target : {"/metrics", "/healthz", "/nope", "/", "/favicon.ico"}) {
    ASSERT_TRUE(HttpRequest(port, "GET", target)) << target;
  }
  std::this_thread::sleep_for(300ms);
  const ProcessUsage idle = MeasureProcess(kestrix.ServingPid());
  ASSERT_GT(idle.threads, 0u);

  std::atomic<bool> loading{true};
  ProcessUsage peak = idle;
  std::thread sampler([&] {
    while (loading) {
      ProcessUsage u = MeasureProcess(kestrix.ServingPid());
      peak.threads = std::max(peak.threads, u.threads);
      peak.fds = std::max(peak.fds, u.fds);
      peak.rssKiB = std::max(peak.rssKiB, u.rssKiB);
      std::this_thread::sleep_for(100ms);
    }
  });
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string duration = std::to_string(kLoadSeconds) + "s";
  // wrk runs as kestrix does, in a folder of its own for its output.
  fs::create_directories(dir / "flood");
  fs::create_directories(dir / "scrapes");
  KestrixProcess flood({"-t2", "-c" + std::to_string(kFloodConnections), "-d" + duration,
                        "--timeout", "5s", "-s", dir / "paths.lua", base + "/"},
                       dir / "flood", kWrk);
  KestrixProcess scrapes({"-t1", "-c" + std::to_string(kScrapeConnections), "-d" + duration,
                          "--timeout", "10s", base + "/metrics"},
                         dir / "scrapes", kWrk);
  const bool floodEnded = flood.WaitExit(std::chrono::seconds(kLoadSeconds + 20)).has_value();
  const bool scrapesEnded = scrapes.WaitExit(std::chrono::seconds(kLoadSeconds + 20)).has_value();
  loading = false;
  sampler.join();
  ASSERT_TRUE(floodEnded) << "wrk did not end";
  ASSERT_TRUE(scrapesEnded) << "wrk did not end";
  const std::string floodOut = flood.Stdout() + flood.Stderr();
  const std::string scrapeOut = scrapes.Stdout() + scrapes.Stderr();
  ASSERT_TRUE(kestrix.Running()) << kestrix.Stderr();

  WrkFigures f = Parse(floodOut);
  WrkFigures s = Parse(scrapeOut);
  EXPECT_GT(f.requests, 1000u) << floodOut;
  EXPECT_EQ(f.socketErrors, 0u) << floodOut;
  // Two thirds of the paths are unknown (404), one third the health answer.
  EXPECT_GT(f.non2xx3xx, f.requests / 3) << floodOut;
  EXPECT_LT(f.non2xx3xx, f.requests) << floodOut;
  EXPECT_GT(s.requests, 10u) << scrapeOut;
  EXPECT_EQ(s.socketErrors, 0u) << scrapeOut;
  EXPECT_EQ(s.non2xx3xx, 0u) << scrapeOut;

  // One more answer of each kind after the load, as right as before it.
  std::optional<HttpReply> metrics = HttpRequest(port, "GET", "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("bpftrace_script_lat_count 7\n"), std::string::npos)
      << metrics->body;
  std::optional<HttpReply> health = HttpRequest(port, "GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  // Every connection is closed by now: their descriptors go, and idle workers retire.
  ProcessUsage after;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    after = MeasureProcess(kestrix.ServingPid());
    if (after.threads <= idle.threads && after.fds <= idle.fds) break;
  }

  std::printf(
      "load: flood %llu requests (%.0f/s, %llu not 2xx/3xx, %llu socket errors) over %d "
      "connections; scrapes %llu (%.0f/s) over %d connections; %d s\n"
      "load: threads idle %zu peak %zu after %zu; fds idle %zu peak %zu after %zu; "
      "RSS idle %zu KiB peak %zu KiB after %zu KiB\n",
      static_cast<unsigned long long>(f.requests), f.perSecond,
      static_cast<unsigned long long>(f.non2xx3xx), static_cast<unsigned long long>(f.socketErrors),
      kFloodConnections, static_cast<unsigned long long>(s.requests), s.perSecond,
      kScrapeConnections, kLoadSeconds, idle.threads, peak.threads, after.threads, idle.fds,
      peak.fds, after.fds, idle.rssKiB, peak.rssKiB, after.rssKiB);
  EXPECT_GT(peak.fds, idle.fds + kFloodConnections / 2) << "the load never arrived";
  EXPECT_EQ(after.threads, idle.threads);
  EXPECT_EQ(after.fds, idle.fds);
  // A sanitizer's allocator holds freed memory back on purpose; the figure means nothing there.
  if (!kSanitized) {
    EXPECT_LE(after.rssKiB, idle.rssKiB + kRssSlackKiB) << "idle " << idle.rssKiB;
  }
}

}  // namespace
}  // namespace kestrix::e2e
