// Scrapes as a Prometheus fleet makes them: several at once share one collection instead of
// signalling bpftrace for each, a scrape that says how long it waits (Prometheus's timeout
// header) gets its answer in time, and zstd is spoken when asked for and offered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>

#include "e2e/harness.hpp"
#include "support/unzstd.hpp"

namespace kestrix::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kProbes = R"({"type": "attached_probes", "data": {"probes": 1}})";

class Scrapes : public ::testing::Test {
 protected:
  // kestrix on the fake bpftrace with `scenario`, the variable `c` defined as a counter.
  void Start(const std::string& scenario, std::vector<std::string> extra = {}) {
    port_ = FreePort();
    WriteFile(dir_ / "script.bt", std::string(kProbes) + "\n" + scenario);
    WriteFile(dir_ / "kestrix.yaml", "port: " + std::to_string(port_) + "\n" +
                                         "log:\n  log_path: " + (dir_ / "kestrix.log") +
                                         "\n  level: debug\n");
    std::vector<std::string> args = {
        "-c", dir_ / "kestrix.yaml", "--bpftrace.path=" + FakeBpftrace().string(),
        "--script.path=" + (dir_ / "script.bt"), "--var.defs=c:counter"};
    args.insert(args.end(), extra.begin(), extra.end());
    kestrix_ = std::make_unique<KestrixProcess>(args, dir_.path());
    ASSERT_TRUE(WaitForHttp(port_, "/healthz", 30s)) << kestrix_->Stderr();
  }

  std::string Log() const { return ReadFile(dir_ / "kestrix.log"); }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<KestrixProcess> kestrix_;
};

TEST_F(Scrapes, ScrapesThatOverlapShareOneCollection) {
  // Each dump takes half a second; @c counts the signals bpftrace has had.
  Start("@signal\n%sleep 0.5\n%count c\n");
  constexpr int kScrapers = 8;
  std::vector<std::optional<HttpReply>> replies(kScrapers);
  std::vector<std::thread> scrapers;
  for (int i = 0; i < kScrapers; ++i) {
    scrapers.emplace_back([&, i] { replies[i] = HttpRequest(port_, "GET", "/metrics", {}, 30s); });
  }
  for (std::thread& t : scrapers) t.join();

  std::set<double> signals;
  for (const std::optional<HttpReply>& reply : replies) {
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    // Every reply is whole: the probes gauge, the variable, the lost-events counter.
    EXPECT_EQ(SeriesValue(reply->body, "bpftrace_script_probes_total"), 1.0) << reply->body;
    EXPECT_EQ(SeriesValue(reply->body, "bpftrace_script_lost_events_total"), 0.0) << reply->body;
    std::optional<double> c = SeriesValue(reply->body, "bpftrace_script_c");
    ASSERT_TRUE(c) << reply->body;
    signals.insert(*c);
  }
  // Eight scrapes, yet bpftrace dumped far fewer times: the ones that came while a collection
  // ran were answered from it.
  EXPECT_LE(*signals.rbegin(), 3.0);
  EXPECT_NE(Log().find("Scrape answered from a collection already under way"), std::string::npos);

  // Scrapes one after the other each get a collection of their own.
  double last = *signals.rbegin();
  for (int i = 0; i < 3; ++i) {
    std::optional<HttpReply> reply = HttpRequest(port_, "GET", "/metrics", {}, 30s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(SeriesValue(reply->body, "bpftrace_script_c"), last + 1) << reply->body;
    last += 1;
  }
}

TEST_F(Scrapes, AScrapeThatSaysHowLongItWaitsIsAnsweredInTime) {
  // A bpftrace that takes half a minute to answer.
  Start("@signal\n%sleep 30\n%count c\n");
  const auto began = Clock::now();
  std::optional<HttpReply> reply =
      HttpRequest(port_, "GET", "/metrics", {{"X-Prometheus-Scrape-Timeout-Seconds", "2"}}, 30s);
  const auto took = Clock::now() - began;
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // Its timeout less the half-second offset; without it, the five-second line wait.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(SeriesValue(reply->body, "bpftrace_script_probes_total"), 1.0) << reply->body;
  EXPECT_NE(Log().find("The scrape's timeout came while waiting for bpftrace output; variables "
                       "not seen: @c"),
            std::string::npos)
      << Log();
}

TEST_F(Scrapes, ZstdIsSpokenOnlyWhenOffered) {
  Start("@signal\n%count c\n", {"--web.offer-zstd"});
  std::optional<HttpReply> zstd =
      HttpRequest(port_, "GET", "/metrics", {{"Accept-Encoding", "zstd"}});
  ASSERT_TRUE(zstd);
  EXPECT_EQ(zstd->Header("Content-Encoding"), "zstd");
  std::optional<std::string> text = kestrix::testing::Unzstd(zstd->body);
  ASSERT_TRUE(text);
  EXPECT_EQ(SeriesValue(*text, "bpftrace_script_c"), 1.0) << *text;
  // gzip stays preferred when the weights tie.
  std::optional<HttpReply> tie =
      HttpRequest(port_, "GET", "/metrics", {{"Accept-Encoding", "zstd, gzip"}});
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->Header("Content-Encoding"), "gzip");
  // curl reads it too.
  ShellOutcome curl = RunInShell(
      "curl -s --compressed -H 'Accept-Encoding: zstd' http://127.0.0.1:" + std::to_string(port_) +
      "/metrics");
  EXPECT_EQ(curl.exitCode, 0);
  EXPECT_TRUE(SeriesValue(curl.output, "bpftrace_script_c").has_value()) << curl.output;
}

TEST_F(Scrapes, WithoutTheOfferZstdGetsAnUncompressedReply) {
  Start("@signal\n%count c\n");
  std::optional<HttpReply> reply =
      HttpRequest(port_, "GET", "/metrics", {{"Accept-Encoding", "zstd"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Header("Content-Encoding"), std::nullopt);
  EXPECT_TRUE(SeriesValue(reply->body, "bpftrace_script_c").has_value()) << reply->body;
}

}  // namespace
}  // namespace kestrix::e2e
