#include "pkg/prom/proto_encoder.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "gather_helper.hpp"
#include "io/prometheus/client/metrics.pb.h"

namespace kestrix::prom {
namespace {

namespace pb = io::prometheus::client;
using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;
using testing::GatherFrom;

// Three families: a labelled counter whose name is outside the classic set, a histogram and a
// summary.
Gathering Sample() {
  static const Desc hits("bpftrace_my-probe_hits", "bpftrace map @hits", {"key"});
  static const Desc lat("bpftrace_tcp_lat", "bpftrace histogram @lat", {});
  static const Desc stats("bpftrace_tcp_stats", "bpftrace stats @stats", {"key"});
  return GatherFrom([](Sink& s) {
    std::string_view y = "y\"\n", x = "x";
    (void)s.Emit(hits, ValueType::kCounter, 5, {&y, 1});
    (void)s.Emit(hits, ValueType::kCounter, 0.5, {&x, 1});
    Bucket b[] = {{1, 2}, {3, 7}};
    (void)s.EmitHistogram(lat, 7, -1, b, {});
    (void)s.EmitSummary(stats, 4, 1.5e9, {&x, 1});
    (void)s.EmitSummary(stats, 0, 0, {&y, 1});
  });
}

pb::MetricFamily Expected(std::string_view hitsName, std::string_view text) {
  pb::MetricFamily f;
  EXPECT_TRUE(TextFormat::ParseFromString(std::string(text), &f));
  if (!hitsName.empty()) f.set_name(std::string(hitsName));
  return f;
}

const char* kHits = R"(
  help: "bpftrace map @hits" type: COUNTER
  metric { label { name: "key" value: "x" } counter { value: 0.5 } }
  metric { label { name: "key" value: "y\"\n" } counter { value: 5 } })";
const char* kLat = R"(
  name: "bpftrace_tcp_lat" help: "bpftrace histogram @lat" type: HISTOGRAM
  metric { histogram { sample_count: 7 sample_sum: -1
           bucket { cumulative_count: 2 upper_bound: 1 }
           bucket { cumulative_count: 7 upper_bound: 3 } } })";
// A summary without quantiles; a series whose count and sum are zero still carries both.
const char* kStats = R"(
  name: "bpftrace_tcp_stats" help: "bpftrace stats @stats" type: SUMMARY
  metric { label { name: "key" value: "x" } summary { sample_count: 4 sample_sum: 1.5e9 } }
  metric { label { name: "key" value: "y\"\n" } summary { sample_count: 0 sample_sum: 0 } })";

void ExpectFamilies(const std::vector<pb::MetricFamily>& got, std::string_view hitsName) {
  ASSERT_EQ(got.size(), 3u);
  std::string diff;
  MessageDifferencer d;
  d.ReportDifferencesToString(&diff);
  EXPECT_TRUE(d.Compare(Expected(hitsName, kHits), got[0])) << diff;
  EXPECT_TRUE(d.Compare(Expected("", kLat), got[1])) << diff;
  EXPECT_TRUE(d.Compare(Expected("", kStats), got[2])) << diff;
}

TEST(ProtoEncoderTest, DelimitedCarriesNamesUnchanged) {
  std::string out;
  ASSERT_FALSE(EncodeProto(Sample(), ProtoForm::kDelimited, EscapingScheme::kUnderscores, out));
  std::vector<pb::MetricFamily> got;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(out.data()),
                                            static_cast<int>(out.size()));
  uint32_t size = 0;
  while (in.ReadVarint32(&size)) {
    auto limit = in.PushLimit(static_cast<int>(size));
    pb::MetricFamily f;
    ASSERT_TRUE(f.ParseFromCodedStream(&in));
    ASSERT_TRUE(in.ConsumedEntireMessage());
    in.PopLimit(limit);
    got.push_back(f);
  }
  EXPECT_EQ(in.CurrentPosition(), static_cast<int>(out.size()));
  ExpectFamilies(got, "bpftrace_my-probe_hits");
}

TEST(ProtoEncoderTest, TextFormsEscapeNamesAndEndEachFamilyWithALineFeed) {
  struct Case {
    ProtoForm form;
    EscapingScheme scheme;
    std::string_view separator;  // what ends one family and starts the next
    std::string_view hitsName;
  };
  const Case cases[] = {
      {ProtoForm::kText, EscapingScheme::kUnderscores, "\n\n", "bpftrace_my_probe_hits"},
      {ProtoForm::kText, EscapingScheme::kAllowUtf8, "\n\n", "bpftrace_my-probe_hits"},
      {ProtoForm::kCompactText, EscapingScheme::kDots, "\n", "bpftrace__my__probe__hits"},
      {ProtoForm::kCompactText, EscapingScheme::kValues, "\n", "U__bpftrace__my_2d_probe__hits"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_FALSE(EncodeProto(Sample(), c.form, c.scheme, out));
    ASSERT_TRUE(out.ends_with(c.separator)) << out;
    std::vector<pb::MetricFamily> got;
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find(c.separator, start);
      ASSERT_NE(end, std::string::npos);
      pb::MetricFamily f;
      ASSERT_TRUE(TextFormat::ParseFromString(out.substr(start, end - start), &f)) << out;
      got.push_back(f);
      start = end + c.separator.size();
    }
    ExpectFamilies(got, c.hitsName);
    if (c.form == ProtoForm::kCompactText) {
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << "one line per family";
    }
  }
}

}  // namespace
}  // namespace kestrix::prom
