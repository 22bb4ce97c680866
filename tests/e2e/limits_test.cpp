// The running program against hostile clients, with its limits set short by its options: a
// thousand connections that send nothing cost it no thread and do not slow a scrape; a chunk
// extension or a trailer streamed without end gets 400 early; large scrapes whose clients stop
// reading are dropped at the write limit and the memory of their replies goes back.
//
// The figures are printed, for RELIABILITY.md.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "e2e/harness.hpp"

namespace kestrix::e2e {
namespace {

class Limits : public ::testing::Test {
 protected:
  void Start(const std::string& scenario, const std::string& defs,
             std::vector<std::string> options) {
    port_ = FreePort();
    WriteFile(dir_ / "script.bt", scenario);
    WriteFile(dir_ / "kestrix.yaml",
              "address: 127.0.0.1\nport: " + std::to_string(port_) +
                  "\nlog:\n  level: info\n  log_path: " + (dir_ / "kestrix.log") + "\n");
    std::vector<std::string> args = {"-c", dir_ / "kestrix.yaml",
                                     "--bpftrace.path=" + FakeBpftrace().string(),
                                     "--script.path=" + (dir_ / "script.bt"), "--var.defs=" + defs};
    args.insert(args.end(), options.begin(), options.end());
    kestrix_ = std::make_unique<KestrixProcess>(args, dir_.path());
    ASSERT_TRUE(WaitForHttp(port_, "/healthz", 30s)) << kestrix_->Stderr();
  }

  ProcessUsage Figures() const { return MeasureProcess(kestrix_->ServingPid()); }

  // Waits until the program holds no more descriptors than `fds`.
  bool WaitForFds(size_t fds, std::chrono::milliseconds wait) const {
    for (auto until = std::chrono::steady_clock::now() + wait;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (Figures().fds <= fds) return true;
    }
    return false;
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<KestrixProcess> kestrix_;
};

constexpr const char* kSmallScenario =
    "{\"type\": \"attached_probes\", \"data\": {\"probes\": 1}}\n"
    "@signal\n"
    "%count hits\n";

TEST_F(Limits, AThousandIdleConnectionsTakeNoThreadAndAScrapeStillAnswers) {
  Start(kSmallScenario, "hits", {"--web.read-timeout=60s", "--web.max-connections=2048"});
  ASSERT_TRUE(HttpRequest(port_, "GET", "/metrics"));
  std::this_thread::sleep_for(300ms);
  const ProcessUsage idle = Figures();

  constexpr size_t kIdleConnections = 1000;
  std::vector<std::unique_ptr<HttpConnection>> silent;
  for (size_t i = 0; i < kIdleConnections; ++i) {
    silent.push_back(std::make_unique<HttpConnection>(port_));
    ASSERT_TRUE(silent.back()->connected()) << i;
  }
  // Every one of them accepted: a descriptor each.
  ProcessUsage loaded;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    loaded = Figures();
    if (loaded.fds >= idle.fds + kIdleConnections) break;
  }
  ASSERT_GE(loaded.fds, idle.fds + kIdleConnections);

  const auto began = std::chrono::steady_clock::now();
  std::optional<HttpReply> scrape = HttpRequest(port_, "GET", "/metrics", {}, 10s);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->status, 200);
  EXPECT_NE(scrape->body.find("bpftrace_script_hits "), std::string::npos) << scrape->body;
  const ProcessUsage after = Figures();
  EXPECT_EQ(loaded.threads, idle.threads);
  EXPECT_EQ(after.threads, idle.threads);
  EXPECT_LT(took, 2s);
  std::printf(
      "limits: %zu idle connections: threads %zu before, %zu with them; fds %zu before, %zu with "
      "them; RSS %zu KiB before, %zu KiB with them; a scrape meanwhile took %lld ms\n",
      kIdleConnections, idle.threads, after.threads, idle.fds, loaded.fds, idle.rssKiB,
      after.rssKiB,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST_F(Limits, StreamedChunkExtensionsAndTrailersGet400Early) {
  Start(kSmallScenario, "hits", {});
  const ProcessUsage before = Figures();
  const std::string head =
      "POST /metrics HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string start;
    std::string piece;
  };
  const Case cases[] = {
      {"chunk extension", head + "5;name=", std::string(4096, 'a')},
      {"trailer field", head + "5\r\nhello\r\n0\r\nX-Trailer: ", std::string(4096, 'a')},
  };
  constexpr size_t kGiveUpBytes = size_t{64} * 1024 * 1024;
  constexpr size_t kRefusedWithin = size_t{1} * 1024 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(port_);
    ASSERT_TRUE(conn.Send(c.start));
    size_t sent = 0;
    while (sent < kGiveUpBytes && !conn.Readable(5ms)) {
      if (!conn.Send(c.piece)) break;
      sent += c.piece.size();
    }
    ASSERT_TRUE(conn.WaitClosed(10s));
    EXPECT_TRUE(conn.pending().starts_with("HTTP/1.1 400 Bad Request\r\n")) << conn.pending();
    EXPECT_LT(sent, kRefusedWithin);
    std::printf("limits: streamed %s: 400 after %zu bytes\n", c.name, sent);
  }
  const ProcessUsage after = Figures();
  std::printf("limits: RSS %zu KiB before the streams, %zu KiB after\n", before.rssKiB,
              after.rssKiB);
  std::optional<HttpReply> health = HttpRequest(port_, "GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST_F(Limits, StalledLargeScrapesAreDroppedAndTheirMemoryGoesBack) {
  constexpr size_t kKeys = 200000;
  constexpr int kStalledScrapes = 6;
  // Longer than handler threads idle before they retire.
  constexpr auto kSettle = 6s;
  Start(std::string("{\"type\": \"attached_probes\", \"data\": {\"probes\": 1}}\n@signal\n") +
            "%bigmap big " + std::to_string(kKeys) + "\n",
        "big:countermap", {"--web.write-timeout=1s"});
  // Six scrapes read whole, at once, for the reply's size and for the figures of the program at
  // rest after as many scrapes as the stalled ones below: what its heap and its pool of reply
  // buffers keep of them. Then a pause, for handler threads made for them to retire.
  std::optional<HttpReply> whole = HttpRequest(port_, "GET", "/metrics", {}, 60s);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->status, 200);
  const size_t replyKiB = whole->body.size() / 1024;
  {
    std::vector<std::thread> readers;
    for (int i = 0; i < kStalledScrapes; ++i) {
      readers.emplace_back([this] { (void)HttpRequest(port_, "GET", "/metrics", {}, 60s); });
    }
    for (std::thread& t : readers) t.join();
  }
  std::this_thread::sleep_for(kSettle);
  const ProcessUsage idle = Figures();

  constexpr int kTinyReceiveBuffer = 4096;
  std::vector<std::unique_ptr<HttpConnection>> stalled;
  for (int i = 0; i < kStalledScrapes; ++i) {
    stalled.push_back(
        std::make_unique<HttpConnection>(port_, HttpOptions{.receiveBuffer = kTinyReceiveBuffer}));
    ASSERT_TRUE(stalled.back()->connected());
    ASSERT_TRUE(stalled.back()->Send("GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  // They read nothing. Each reply is built, stalls, and goes at the write limit.
  std::atomic<bool> sampling{true};
  size_t peakKiB = idle.rssKiB;
  std::thread sampler([&] {
    while (sampling) {
      peakKiB = std::max(peakKiB, Figures().rssKiB);
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(500ms);
  const bool dropped = WaitForFds(idle.fds, 120s);
  const auto took = std::chrono::steady_clock::now() - began;
  sampling = false;
  sampler.join();
  ASSERT_TRUE(dropped) << "fds " << Figures().fds << ", idle " << idle.fds;
  for (auto& c : stalled) EXPECT_TRUE(c->WaitClosed(10s));  // closed by the server

  ProcessUsage after = Figures();
  // The allocator hands freed memory back in its own time; give it a moment.
  for (auto until = std::chrono::steady_clock::now() + kSettle;
       std::chrono::steady_clock::now() < until && after.rssKiB > idle.rssKiB + replyKiB;
       std::this_thread::sleep_for(100ms)) {
    after = Figures();
  }
  std::printf(
      "limits: %d stalled scrapes of %zu KiB each: dropped within %lld ms; RSS idle %zu KiB, "
      "peak %zu KiB, after %zu KiB; threads idle %zu, after %zu\n",
      kStalledScrapes, replyKiB,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
      idle.rssKiB, peakKiB, after.rssKiB, idle.threads, after.threads);
  EXPECT_GT(peakKiB, idle.rssKiB + replyKiB) << "no stalled reply was ever held";
  // Back to about the figure after as many scrapes read whole: a stalled reply is freed, not
  // kept. Were the replies still held, the figure would be several replies above. A
  // sanitizer's allocator holds freed memory back on purpose; the figure means nothing there.
  if (!kSanitized) {
    EXPECT_LE(after.rssKiB, idle.rssKiB + replyKiB);
  }

  std::optional<HttpReply> again = HttpRequest(port_, "GET", "/metrics", {}, 60s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body.size(), whole->body.size());
}

TEST_F(Limits, ScrapesBeyondMaxRequestsGet503WhileHealthzAnswers) {
  // A bpftrace that never answers: every scrape waits for its lines.
  WriteShellBpftrace(dir_ / "bpftrace.sh",
                     "trap '' USR1\n"
                     "echo '{\"type\": \"attached_probes\", \"data\": {\"probes\": 1}}'\n"
                     "exec sleep 300");
  port_ = FreePort();
  WriteFile(dir_ / "script.bt", "// stands in for a script\n");
  WriteFile(dir_ / "kestrix.yaml",
            "address: 127.0.0.1\nport: " + std::to_string(port_) +
                "\nlog:\n  level: info\n  log_path: " + (dir_ / "kestrix.log") + "\n");
  kestrix_ = std::make_unique<KestrixProcess>(
      std::vector<std::string>{
          "-c", dir_ / "kestrix.yaml", "--bpftrace.path=" + (dir_ / "bpftrace.sh"),
          "--script.path=" + (dir_ / "script.bt"), "--var.defs=never", "--web.max-requests=1"},
      dir_.path());
  ASSERT_TRUE(WaitForHttp(port_, "/healthz", 30s)) << kestrix_->Stderr();

  std::thread waiting([this] { (void)HttpRequest(port_, "GET", "/metrics", {}, 30s); });
  std::this_thread::sleep_for(500ms);  // the first scrape now waits for bpftrace
  std::optional<HttpReply> refused = HttpRequest(port_, "GET", "/metrics", {}, 5s);
  std::optional<HttpReply> health = HttpRequest(port_, "GET", "/healthz", {}, 5s);
  waiting.join();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "Limit of concurrent requests reached (1), try again later.\n");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_TRUE(WaitForFile(dir_ / "kestrix.log", "refused with 503", 5s));
}

}  // namespace
}  // namespace kestrix::e2e
