#include "pkg/prom/promhttp/handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "io/prometheus/client/metrics.pb.h"
#include "pkg/prom/fakes.hpp"
#include "support/gunzip.hpp"

namespace kestrix::promhttp {
namespace {

using namespace prom;

using kestrix::testing::Gunzip;
using prom::testing::FuncCollector;
using prom::testing::RecordingWriter;

const Desc kProbes("bpftrace_my-probe_probes_total", "number of attached probes", {});
const Desc kHits("bpftrace_my-probe_hits", "bpftrace map @hits", {"key"});

constexpr const char* kUnderscoredBody =
    "# HELP bpftrace_my_probe_hits bpftrace map @hits\n"
    "# TYPE bpftrace_my_probe_hits counter\n"
    "bpftrace_my_probe_hits{key=\"sshd\"} 7\n"
    "# HELP bpftrace_my_probe_probes_total number of attached probes\n"
    "# TYPE bpftrace_my_probe_probes_total gauge\n"
    "bpftrace_my_probe_probes_total 2\n";

class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest()
      : collector_([this](Sink& sink) {
          (void)sink.Emit(kProbes, ValueType::kGauge, 2, {});
          std::string_view key = "sshd";
          (void)sink.Emit(kHits, ValueType::kCounter, 7, {&key, 1});
          if (twice_) (void)sink.Emit(kHits, ValueType::kCounter, 8, {&key, 1});
        }) {
    EXPECT_FALSE(registry_.Register(collector_));
  }

  RecordingWriter Serve(std::vector<std::pair<std::string, std::string>> headers,
                        RecordingWriter w = {}) {
    http::Request r;
    r.method = "GET";
    r.path = r.target = "/metrics";
    r.headers = std::move(headers);
    HandlerFor(registry_)(w, r);
    return w;
  }

  bool twice_ = false;
  FuncCollector collector_;
  Registry registry_;
};

TEST_F(HandlerTest, ServesTheTextFormByDefault) {
  RecordingWriter w = Serve({});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Header("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(w.headers.size(), 1u) << "no header fields beyond Content-Type";
  EXPECT_EQ(w.body, kUnderscoredBody);
  EXPECT_EQ(w.writes, 1);
}

TEST_F(HandlerTest, OpenMetricsGetsTheTextForm) {
  RecordingWriter w = Serve({{"Accept", "application/openmetrics-text;version=1.0.0"}});
  EXPECT_EQ(w.Header("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(w.body, kUnderscoredBody);
}

TEST_F(HandlerTest, AllowUtf8LeavesNamesUnescaped) {
  RecordingWriter w = Serve({{"Accept",
                              "text/plain;version=1.0.0;escaping=allow-utf-8,"
                              "text/plain;version=0.0.4;q=0.5"}});
  EXPECT_EQ(w.Header("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8");
  EXPECT_THAT(w.body, ::testing::HasSubstr("{\"bpftrace_my-probe_hits\",key=\"sshd\"} 7\n"));
}

TEST_F(HandlerTest, CompressesWhenGzipIsAccepted) {
  RecordingWriter w = Serve({{"Accept-Encoding", "deflate"}, {"accept-encoding", "gzip"}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(w.headers.size(), 2u);
  EXPECT_EQ(Gunzip(w.body), kUnderscoredBody);

  for (const char* coding : {"zstd", "gzip;q=0", "*", "gzip, identity"}) {
    RecordingWriter plain = Serve({{"Accept-Encoding", coding}});
    EXPECT_FALSE(plain.Header("Content-Encoding")) << coding;
    EXPECT_EQ(plain.body, kUnderscoredBody) << coding;
  }
}

TEST_F(HandlerTest, ServesDelimitedProtocolBuffers) {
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
  ASSERT_LT(size, 128);
  io::prometheus::client::MetricFamily first;
  ASSERT_TRUE(first.ParseFromString(body->substr(1, size)));
  EXPECT_EQ(first.name(), "bpftrace_my-probe_hits");
}

TEST_F(HandlerTest, GatheringErrorGivesAPlainTextError) {
  twice_ = true;
  // Set before the handler ran: an error reply must not claim a compressed body.
  RecordingWriter before;
  before.SetHeader("Content-Encoding", "gzip");
  RecordingWriter w = Serve({{"Accept-Encoding", "gzip"}}, before);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.Header("Content-Encoding"));
  EXPECT_EQ(w.body,
            "An error has occurred while serving metrics:\n\n"
            "collected metric \"bpftrace_my-probe_hits\" {key=\"sshd\"} was collected before "
            "with the same name and label values\n");
}

}  // namespace
}  // namespace kestrix::promhttp
