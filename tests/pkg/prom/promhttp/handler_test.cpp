/*
 * Runs the metrics handler without a network: a request is built by hand, the handler writes into
 * a RecordingWriter, and the status, header fields and body are checked. The HandlerTest fixture
 * registers one small collector and its Serve() makes a request with the given header fields,
 * which select the format and the compression. Compressed bodies are decoded and compared with the
 * plain text, so the tests do not depend on the exact compressed bytes. The tests outside the
 * fixture cover a large reply and the deadline derived from the scraper's timeout.
 */
#include "pkg/prom/promhttp/handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "io/prometheus/client/metrics.pb.h"
#include "pkg/prom/fakes.hpp"
#include "pkg/prom/parallel_gzip.hpp"
#include "support/gunzip.hpp"
#include "support/unzstd.hpp"

namespace kestrix::promhttp {
namespace {

using namespace prom;

using kestrix::testing::Gunzip;
using kestrix::testing::Unzstd;
using prom::testing::FuncCollector;
using prom::testing::RecordingWriter;

// The hyphen makes the escaping visible: it turns into an underscore by default and is kept when
// the client asks for allow-utf-8.
const Desc kProbes("bpftrace_my-probe_probes_total", "number of attached probes", {});
const Desc kHits("bpftrace_my-probe_hits", "bpftrace map @hits", {"key"});

// The hits family comes first although the collector emits the probes first. In this form the
// counter's sample has no "_total" added and there is no end marker.
constexpr const char* kUnderscoredBody =
    "# HELP bpftrace_my_probe_hits bpftrace map @hits\n"
    "# TYPE bpftrace_my_probe_hits counter\n"
    "bpftrace_my_probe_hits{key=\"sshd\"} 7\n"
    "# HELP bpftrace_my_probe_probes_total number of attached probes\n"
    "# TYPE bpftrace_my_probe_probes_total gauge\n"
    "bpftrace_my_probe_probes_total 2\n";

class HandlerTest : public ::testing::Test {
 protected:
  // The lambda reads twice_ through `this` at each gathering, so a test can set it after
  // construction and still affect the next request.
  HandlerTest()
      : collector_([this](Sink& sink) {
          (void)sink.Emit(kProbes, ValueType::kGauge, 2, {});
          std::string_view key = "sshd";
          (void)sink.Emit(kHits, ValueType::kCounter, 7, {&key, 1});
          // Same name and label value as the line above with another value, which makes the
          // gathering fail.
          if (twice_) (void)sink.Emit(kHits, ValueType::kCounter, 8, {&key, 1});
        }) {
    // EXPECT and not ASSERT, because a fatal assertion contains a return statement that a
    // constructor cannot have.
    EXPECT_FALSE(registry_.Register(collector_));
  }

  // The writer is taken by value and returned, so a test can pass one in that already has header
  // fields set. Each call builds a new handler with its own options, so nothing a handler keeps
  // carries over from one call to the next.
  RecordingWriter Serve(std::vector<std::pair<std::string, std::string>> headers,
                        RecordingWriter w = {}, const HandlerOpts& opts = {}) {
    http::Request r;
    r.method = "GET";
    r.path = r.target = "/metrics";
    r.headers = std::move(headers);
    HandlerFor(registry_, opts)(w, r);
    return w;
  }

  bool twice_ = false;
  FuncCollector collector_;
  // Declared after collector_ and so destroyed before it: the collector outlives the registry it
  // is registered with.
  Registry registry_;
};

TEST_F(HandlerTest, ServesTheTextFormByDefault) {
  RecordingWriter w = Serve({});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Header("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(w.headers.size(), 1u) << "no header fields beyond Content-Type";
  EXPECT_EQ(w.body, kUnderscoredBody);
  // The whole body is expected in a single write.
  EXPECT_EQ(w.writes, 1);
}

TEST_F(HandlerTest, OpenMetricsGetsTheTextForm) {
  // OpenMetrics is not offered by default, so a client that accepts nothing else gets the text
  // form, not an error.
  RecordingWriter w = Serve({{"Accept", "application/openmetrics-text;version=1.0.0"}});
  EXPECT_EQ(w.Header("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(w.body, kUnderscoredBody);
}

TEST_F(HandlerTest, OpenMetricsWhenOffered) {
  const HandlerOpts openMetrics{.offerOpenMetrics = true};
  // Differs from the text form in two places: the counter's sample gains "_total", and the "# EOF"
  // line ends the body. The gauge's name already ends in "_total" and is unchanged.
  const std::string openMetricsBody =
      "# HELP bpftrace_my_probe_hits bpftrace map @hits\n"
      "# TYPE bpftrace_my_probe_hits counter\n"
      "bpftrace_my_probe_hits_total{key=\"sshd\"} 7\n"
      "# HELP bpftrace_my_probe_probes_total number of attached probes\n"
      "# TYPE bpftrace_my_probe_probes_total gauge\n"
      "bpftrace_my_probe_probes_total 2\n"
      "# EOF\n";
  const std::pair<std::string, std::string> accept{"Accept",
                                                   "application/openmetrics-text;version=1.0.0"};
  RecordingWriter w = Serve({accept}, {}, openMetrics);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Header("Content-Type"),
            "application/openmetrics-text; version=1.0.0; charset=utf-8; escaping=underscores");
  EXPECT_EQ(w.body, openMetricsBody);

  // Compression is chosen apart from the format: the decoded body must equal the uncompressed
  // OpenMetrics one.
  RecordingWriter gzip = Serve({accept, {"Accept-Encoding", "gzip"}}, {}, openMetrics);
  EXPECT_EQ(gzip.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(gzip.body), openMetricsBody);
  RecordingWriter zstd = Serve({accept, {"Accept-Encoding", "zstd"}}, {},
                               {.offerZstd = true, .offerOpenMetrics = true});
  EXPECT_EQ(zstd.Header("Content-Encoding"), "zstd");
  EXPECT_EQ(Unzstd(zstd.body), openMetricsBody);

  // Offered, a request for the text form still gets it.
  RecordingWriter text = Serve({}, {}, openMetrics);
  EXPECT_EQ(text.Header("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(text.body, kUnderscoredBody);
}

TEST_F(HandlerTest, AllowUtf8LeavesNamesUnescaped) {
  // The preferred entry names version 1.0.0, but the reply is in version 0.0.4 and takes over only
  // the escaping that was asked for.
  RecordingWriter w = Serve({{"Accept",
                              "text/plain;version=1.0.0;escaping=allow-utf-8,"
                              "text/plain;version=0.0.4;q=0.5"}});
  EXPECT_EQ(w.Header("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8");
  EXPECT_THAT(w.body, ::testing::HasSubstr("{\"bpftrace_my-probe_hits\",key=\"sshd\"} 7\n"));
}

TEST_F(HandlerTest, CompressesWhenGzipIsAccepted) {
  // Two separate fields whose names differ in case. Finding gzip in the second needs both fields
  // read and their names compared without regard to case.
  RecordingWriter w = Serve({{"Accept-Encoding", "deflate"}, {"accept-encoding", "gzip"}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(w.headers.size(), 2u);
  EXPECT_EQ(Gunzip(w.body), kUnderscoredBody);

  // All of these give the plain body: zstd is not offered here, a weight of 0 refuses gzip, "*"
  // does not count as asking for it, and identity named at gzip's own weight wins over it.
  for (const char* coding : {"zstd", "gzip;q=0", "*", "gzip, identity"}) {
    RecordingWriter plain = Serve({{"Accept-Encoding", coding}});
    EXPECT_FALSE(plain.Header("Content-Encoding")) << coding;
    EXPECT_EQ(plain.body, kUnderscoredBody) << coding;
  }
}

TEST_F(HandlerTest, CompressesWithZstdOnlyWhenOffered) {
  const HandlerOpts zstd{.offerZstd = true};
  // Here zstd wins by weight, 1 against 0.5. The same header without the offer falls back to gzip
  // further down.
  RecordingWriter w = Serve({{"Accept-Encoding", "zstd;q=1, gzip;q=0.5"}}, {}, zstd);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Header("Content-Encoding"), "zstd");
  EXPECT_EQ(w.headers.size(), 2u);
  EXPECT_EQ(Unzstd(w.body), kUnderscoredBody);

  // Not offered (the default): zstd alone gets the plain body, and gzip its turn.
  RecordingWriter plain = Serve({{"Accept-Encoding", "zstd"}});
  EXPECT_FALSE(plain.Header("Content-Encoding"));
  EXPECT_EQ(plain.body, kUnderscoredBody);
  RecordingWriter gzip = Serve({{"Accept-Encoding", "zstd;q=1, gzip;q=0.5"}});
  EXPECT_EQ(gzip.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(gzip.body), kUnderscoredBody);

  // Offered: gzip keeps ahead at equal weight, and "*" or a weight of 0 sends the plain body.
  RecordingWriter tie = Serve({{"Accept-Encoding", "zstd, gzip"}}, {}, zstd);
  EXPECT_EQ(tie.Header("Content-Encoding"), "gzip");
  for (const char* coding : {"*", "zstd;q=0"}) {
    RecordingWriter none = Serve({{"Accept-Encoding", coding}}, {}, zstd);
    EXPECT_FALSE(none.Header("Content-Encoding")) << coding;
    EXPECT_EQ(none.body, kUnderscoredBody) << coding;
  }
}

// A map large enough for the gzip reply to be compressed in pieces on the handler's threads.
TEST(HandlerLargeTest, CompressedRepliesDecodeToThePlainOne) {
  const Desc bytes("bpftrace_map_bytes", "bpftrace map @bytes", {"key"});
  FuncCollector collector([&](Sink& sink) {
    for (int i = 0; i < 20000; ++i) {
      // 7919 shares no factor with 20000, so i * 7919 % 20000 takes each value from 0 to 19999
      // once: i = 1 gives key number 1007919 and i = 3 gives 1003757. The keys are thus distinct,
      // which matters because a repeated one would fail the gathering, and they arrive out of
      // order.
      std::string key = "kworker/u4:2/" + std::to_string(1000000 + i * 7919 % 20000);
      std::string_view k = key;
      (void)sink.Emit(bytes, ValueType::kCounter, (i * 2654435761ull) % 1000000007, {&k, 1});
    }
  });
  Registry registry;
  ASSERT_FALSE(registry.Register(collector));
  // One handler serves all the requests of this test, unlike the fixture's Serve(), so later
  // requests meet whatever state earlier ones left in it.
  http::Handler handler = HandlerFor(registry, {.offerZstd = true});
  auto serve = [&](std::string coding) {
    http::Request r;
    r.method = "GET";
    r.path = r.target = "/metrics";
    // An empty coding sends no Accept-Encoding field at all, which gives the plain body the others
    // are compared with.
    if (!coding.empty()) r.headers = {{"Accept-Encoding", std::move(coding)}};
    RecordingWriter w;
    handler(w, r);
    return w;
  };

  RecordingWriter plain = serve("");
  ASSERT_EQ(plain.status, 200);
  // Guards the test's purpose: with a smaller body the replies could still decode correctly
  // without the parallel path having run.
  ASSERT_GT(plain.body.size(), ParallelGzip::kMinParallelBytes);
  for (int i = 0; i < 2; ++i) {  // the second time in the buffers the first one left
    RecordingWriter gzip = serve("gzip");
    EXPECT_EQ(gzip.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(Gunzip(gzip.body), plain.body);
    // Decoding alone would also pass for a stream that barely compresses, so the size is bounded
    // too.
    EXPECT_LT(gzip.body.size(), plain.body.size() / 4);
    RecordingWriter zstd = serve("zstd");
    EXPECT_EQ(zstd.Header("Content-Encoding"), "zstd");
    EXPECT_EQ(Unzstd(zstd.body), plain.body);
  }
}

TEST_F(HandlerTest, ServesDelimitedProtocolBuffers) {
  // The protocol buffer form wins with a weight of 0.7 over 0.3 for text, and is compressed like
  // the others.
  RecordingWriter w =
      Serve({{"Accept",
              "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
              "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3"},
             {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(w.Header("Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited; escaping=underscores");
  auto body = Gunzip(w.body);
  ASSERT_TRUE(body);
  // The first family: a varint length below 128, then the message.
  auto size = static_cast<unsigned char>((*body)[0]);
  // Below 128 a varint takes one byte, which is why the message is read from offset 1. If the
  // first family grew past that, the length would need more bytes and this reading of it would no
  // longer hold.
  ASSERT_LT(size, 128);
  io::prometheus::client::MetricFamily first;
  ASSERT_TRUE(first.ParseFromString(body->substr(1, size)));
  EXPECT_EQ(first.name(), "bpftrace_my-probe_hits");
}

TEST_F(HandlerTest, GatheringErrorGivesAPlainTextError) {
  // Must be set before Serve(), since the collector looks at it while the request is handled.
  twice_ = true;
  // Set before the handler ran: an error reply must not claim a compressed body.
  RecordingWriter before;
  before.SetHeader("Content-Encoding", "gzip");
  RecordingWriter w = Serve({{"Accept-Encoding", "gzip"}}, before);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.Header("Content-Encoding"));
  // The error names the metric with its hyphen, unescaped, and the body holds no metrics from the
  // failed gathering.
  EXPECT_EQ(w.body,
            "An error has occurred while serving metrics:\n\n"
            "collected metric \"bpftrace_my-probe_hits\" {key=\"sshd\"} was collected before "
            "with the same name and label values\n");
}

TEST(ScrapeDeadline, IsTheScrapersTimeoutLessTheOffset) {
  using std::chrono::milliseconds;
  const auto now = std::chrono::steady_clock::now();
  const milliseconds offset(500);
  // With the offset of 500 ms, "10" leaves 9500 ms. Surrounding spaces are accepted, but text
  // after the number is not, and zero, negative or non-finite timeouts give no deadline. For "0.6"
  // the offset is cut to 300 ms, so 300 ms remain and not 100.
  const struct {
    const char* header;
    std::optional<milliseconds> after;  // the deadline, after `now`; none for no deadline
  } cases[] = {
      {"10", milliseconds(9500)}, {"9.5", milliseconds(9000)}, {" 2 ", milliseconds(1500)},
      {"0.6", milliseconds(300)},  // the offset takes at most half the timeout
      {"", std::nullopt},         {"0", std::nullopt},         {"-3", std::nullopt},
      {"ten", std::nullopt},      {"10s", std::nullopt},       {"nan", std::nullopt},
      {"inf", std::nullopt},
  };
  for (const auto& c : cases) {
    prom::Sink::Deadline got = ScrapeDeadline(c.header, offset, now);
    // Fatal because the presence of both values must agree before either is read below.
    ASSERT_EQ(got.has_value(), c.after.has_value()) << c.header;
    if (got) {
      EXPECT_EQ(std::chrono::duration_cast<milliseconds>(*got - now), *c.after) << c.header;
    }
  }
  // Without an offset, the whole timeout.
  EXPECT_EQ(ScrapeDeadline("3", std::chrono::nanoseconds(0), now), now + std::chrono::seconds(3));
}

TEST(HandlerDeadline, TheScrapersTimeoutReachesTheCollectors) {
  // One entry for each gathering, in request order: index 0 is the request without the header,
  // index 1 the one with a timeout of 10 seconds.
  std::vector<prom::Sink::Deadline> seen;
  prom::testing::FuncCollector collector(
      [&](Sink& sink) { seen.push_back(sink.GatherDeadline()); });
  Registry registry;
  ASSERT_FALSE(registry.Register(collector));
  http::Handler handler = HandlerFor(registry, {.timeoutOffset = std::chrono::milliseconds(500)});
  for (const char* timeout : {"", "10"}) {
    http::Request r;
    r.method = "GET";
    r.path = r.target = "/metrics";
    if (*timeout) r.headers = {{"X-Prometheus-Scrape-Timeout-Seconds", timeout}};
    RecordingWriter w;
    // The handler reads its clock somewhere between this moment and the check after it returns, so
    // the deadline is tested against a range from both ends and not for one exact value.
    const auto before = std::chrono::steady_clock::now();
    handler(w, r);
    if (!*timeout) continue;
    // Two requests give two entries, so the collector ran once for each and not during
    // registration. The indexes used here rely on that.
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_TRUE(seen[1]);
    EXPECT_GE(*seen[1], before + std::chrono::milliseconds(9500));
    EXPECT_LE(*seen[1], std::chrono::steady_clock::now() + std::chrono::milliseconds(9500));
  }
  EXPECT_FALSE(seen[0]) << "no header, no deadline";
}

}  // namespace
}  // namespace kestrix::promhttp
