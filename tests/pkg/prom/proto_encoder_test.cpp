/*
 * Encodes a small gathering in each protobuf form, parses the bytes back with the protobuf library
 * and compares messages instead of raw output. Sample supplies three families, ParseDelimited and
 * ParseText undo the two kinds of framing, and ExpectFamilies compares the result with expected
 * messages written in text format. The last test runs its own gathering through the same parsers
 * to check start times, and is skipped when the schema has no field for them. The parsers also
 * check the framing itself, so stray bytes or a missing separator fail even when the messages are
 * right.
 */
#include "pkg/prom/proto_encoder.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  // Static, so the captureless lambda below can use them.
  static const Desc hits("bpftrace_my-probe_hits", "bpftrace map @hits", {"key"});
  static const Desc lat("bpftrace_tcp_lat", "bpftrace histogram @lat", {});
  static const Desc stats("bpftrace_tcp_stats", "bpftrace stats @stats", {"key"});
  return GatherFrom([](Sink& s) {
    // In both labelled families the expected messages list x before y, though the counter emits y
    // first: series come out sorted by label value. The quote and line feed in y test the escaping
    // in the text forms.
    std::string_view y = "y\"\n", x = "x";
    (void)s.Emit(hits, ValueType::kCounter, 5, {&y, 1});
    (void)s.Emit(hits, ValueType::kCounter, 0.5, {&x, 1});
    Bucket b[] = {{1, 2}, {3, 7}};
    (void)s.EmitHistogram(lat, 7, -1, b, {});
    (void)s.EmitSummary(stats, 4, 1.5e9, {&x, 1});
    (void)s.EmitSummary(stats, 0, 0, {&y, 1});
  });
}

// The counter family's name depends on the escaping scheme, so its text leaves the name out and
// the caller passes it in; an empty hitsName keeps the name the text already has. EXPECT is used
// because ASSERT needs a function that returns void.
pb::MetricFamily Expected(std::string_view hitsName, std::string_view text) {
  pb::MetricFamily f;
  EXPECT_TRUE(TextFormat::ParseFromString(std::string(text), &f));
  if (!hitsName.empty()) f.set_name(std::string(hitsName));
  return f;
}

// A raw string, so the backslashes in the value of y reach the protobuf parser, which turns them
// into the quote and the line feed.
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

// The order is fixed: counter, histogram, summary, which is also their name order. A wrong count
// returns early, before got is indexed.
void ExpectFamilies(const std::vector<pb::MetricFamily>& got, std::string_view hitsName) {
  ASSERT_EQ(got.size(), 3u);
  std::string diff;
  MessageDifferencer d;
  d.ReportDifferencesToString(&diff);
  EXPECT_TRUE(d.Compare(Expected(hitsName, kHits), got[0])) << diff;
  EXPECT_TRUE(d.Compare(Expected("", kLat), got[1])) << diff;
  EXPECT_TRUE(d.Compare(Expected("", kStats), got[2])) << diff;
}

// The families of the length-delimited form, every byte of it read.
std::vector<pb::MetricFamily> ParseDelimited(const std::string& out) {
  std::vector<pb::MetricFamily> got;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(out.data()),
                                            static_cast<int>(out.size()));
  uint32_t size = 0;
  // Ends at the end of the data, but also at a length that cannot be read, so the position is
  // checked after the loop.
  while (in.ReadVarint32(&size)) {
    // A protobuf message does not mark its own end. Without the limit the parser would read on
    // into the next family's length and fields.
    auto limit = in.PushLimit(static_cast<int>(size));
    pb::MetricFamily f;
    EXPECT_TRUE(f.ParseFromCodedStream(&in));
    EXPECT_TRUE(in.ConsumedEntireMessage());
    // Lifts the limit again; otherwise the next length could not be read.
    in.PopLimit(limit);
    got.push_back(f);
  }
  EXPECT_EQ(in.CurrentPosition(), static_cast<int>(out.size()));
  return got;
}

// The families of a text form, each ended by `separator`.
std::vector<pb::MetricFamily> ParseText(const std::string& out, std::string_view separator) {
  std::vector<pb::MetricFamily> got;
  EXPECT_TRUE(out.ends_with(separator)) << out;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find(separator, start);
    // Without this exit the addition below would wrap: npos plus a separator of 2 is 1, and the
    // loop would start over from byte 1.
    if (end == std::string::npos) {
      ADD_FAILURE() << "no separator after byte " << start << " of " << out;
      break;
    }
    pb::MetricFamily f;
    EXPECT_TRUE(TextFormat::ParseFromString(out.substr(start, end - start), &f)) << out;
    got.push_back(f);
    // Continues behind the separator, so a text that ends with one leaves start at the end of the
    // data and the loop stops without an empty last family.
    start = end + separator.size();
  }
  return got;
}

// Underscores are asked for, yet the hyphen is expected back: the scheme does not change names in
// the binary form.
TEST(ProtoEncoderTest, DelimitedCarriesNamesUnchanged) {
  std::string out;
  ASSERT_FALSE(EncodeProto(Sample(), ProtoForm::kDelimited, EscapingScheme::kUnderscores, out));
  ExpectFamilies(ParseDelimited(out), "bpftrace_my-probe_hits");
}

TEST(ProtoEncoderTest, TextFormsEscapeNamesAndEndEachFamilyWithALineFeed) {
  struct Case {
    ProtoForm form;
    EscapingScheme scheme;
    std::string_view separator;  // what ends one family and starts the next
    std::string_view hitsName;
  };
  // For `my-probe_hits`, dots doubles the underscore and also writes the hyphen as two
  // underscores, giving `my__probe__hits`. The values scheme puts `U__` in front of the name and
  // writes the hyphen as its hex code, `_2d_`. The other two families have classic names already
  // and keep them under every scheme here.
  const Case cases[] = {
      {ProtoForm::kText, EscapingScheme::kUnderscores, "\n\n", "bpftrace_my_probe_hits"},
      {ProtoForm::kText, EscapingScheme::kAllowUtf8, "\n\n", "bpftrace_my-probe_hits"},
      {ProtoForm::kCompactText, EscapingScheme::kDots, "\n", "bpftrace__my__probe__hits"},
      {ProtoForm::kCompactText, EscapingScheme::kValues, "\n", "U__bpftrace__my_2d_probe__hits"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_FALSE(EncodeProto(Sample(), c.form, c.scheme, out));
    ExpectFamilies(ParseText(out, c.separator), c.hitsName);
    if (c.form == ProtoForm::kCompactText) {
      // Three families give three line feeds, so the one inside the label value y must have been
      // written as an escape.
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << "one line per family";
    }
  }
}

// What a series carries as its start time: seconds and nanoseconds, or none.
using Start = std::optional<std::pair<int64_t, int32_t>>;

#if KESTRIX_PROM_CREATED_TIMESTAMPS
// The field sits in a different submessage for each type, so the family's type selects where to
// look. Presence is tested first, because reading an unset field yields a default timestamp of 0
// seconds, which would pass for a real start at the epoch.
Start StartOf(const pb::MetricFamily& family, const pb::Metric& m) {
  const google::protobuf::Timestamp* t = nullptr;
  switch (family.type()) {
    case pb::COUNTER:
      if (m.counter().has_created_timestamp()) t = &m.counter().created_timestamp();
      break;
    case pb::HISTOGRAM:
      if (m.histogram().has_created_timestamp()) t = &m.histogram().created_timestamp();
      break;
    case pb::SUMMARY:
      if (m.summary().has_created_timestamp()) t = &m.summary().created_timestamp();
      break;
    default:
      break;
  }
  if (t == nullptr) return std::nullopt;
  return std::pair{t->seconds(), t->nanos()};
}
#endif

// Counters, histograms and summaries carry the start time their collector set while it emitted
// them, in every form; those emitted without one carry no field, and gauges never do.
TEST(ProtoEncoderTest, EveryFormCarriesTheStartTimesOfCountersHistogramsAndSummaries) {
#if !KESTRIX_PROM_CREATED_TIMESTAMPS
  GTEST_SKIP() << "built with a data model schema without created_timestamp "
                  "(scripts/install-deps unpacks one with it)";
#else
  using std::chrono::system_clock;
  const system_clock::time_point started(std::chrono::seconds(1700000000) +
                                         std::chrono::nanoseconds(123456789));
  // Before the epoch: whole seconds round down, the nanoseconds stay positive.
  const system_clock::time_point early(-std::chrono::milliseconds(1500));
  static const Desc hits("hits_total", "hits", {"key"});
  static const Desc temp("temp", "temperature", {});
  static const Desc lat("lat", "latency", {});
  static const Desc stats("stats", "stats", {"key"});
  // SetCreated holds for what is emitted after it until the next call. The gauge is emitted while
  // a start time is set and still must not carry one.
  Gathering g = GatherFrom([&](Sink& s) {
    std::string_view a = "a", b = "b";
    Bucket bucket[] = {{1, 1}};
    s.SetCreated(started);
    (void)s.Emit(hits, ValueType::kCounter, 1, {&a, 1});
    (void)s.Emit(temp, ValueType::kGauge, 2, {});
    (void)s.EmitHistogram(lat, 1, 0.5, bucket, {});
    // -1.5 s is expected as -2 seconds and 500000000 nanoseconds, since -2 + 0.5 = -1.5.
    s.SetCreated(early);
    (void)s.EmitSummary(stats, 3, 4, {&a, 1});
    // Clears the start time, so the hits and stats families each hold one series with a start and
    // one without: the time belongs to the series, not the family.
    s.SetCreated(std::nullopt);
    (void)s.Emit(hits, ValueType::kCounter, 5, {&b, 1});
    (void)s.EmitSummary(stats, 6, 7, {&b, 1});
  });
  ASSERT_FALSE(g.err) << g.err.message();
  // Each metric's start, family by family in name order, series by series.
  const std::vector<std::pair<std::string, Start>> want = {
      {"hits_total a", std::pair{1700000000, 123456789}},
      {"hits_total b", std::nullopt},
      {"lat", std::pair{1700000000, 123456789}},
      {"stats a", std::pair{-2, 500000000}},
      {"stats b", std::nullopt},
      {"temp", std::nullopt},
  };
  struct Form {
    ProtoForm form;
    std::string_view separator;  // none: length-delimited
  };
  const Form forms[] = {
      {ProtoForm::kDelimited, ""}, {ProtoForm::kText, "\n\n"}, {ProtoForm::kCompactText, "\n"}};
  for (const Form& f : forms) {
    std::string out;
    ASSERT_FALSE(EncodeProto(g, f.form, EscapingScheme::kUnderscores, out));
    std::vector<pb::MetricFamily> families =
        f.separator.empty() ? ParseDelimited(out) : ParseText(out, f.separator);
    // Flattens the families into pairs of series and start, with the first label's value added to
    // the name, so one comparison covers order, presence and value.
    std::vector<std::pair<std::string, Start>> got;
    for (const pb::MetricFamily& family : families) {
      for (const pb::Metric& m : family.metric()) {
        std::string series = family.name();
        if (m.label_size() > 0) series += " " + m.label(0).value();
        got.emplace_back(series, StartOf(family, m));
      }
    }
    EXPECT_EQ(got, want) << out;
  }
#endif
}

}  // namespace
}  // namespace kestrix::prom
