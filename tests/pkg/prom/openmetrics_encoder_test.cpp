/*
 * Checks the OpenMetrics text form against literal text, in full or by the lines that matter. Each
 * test emits samples into a Sink, GatherFrom turns that into a Gathering, and OpenMetrics()
 * encodes it under the chosen escaping scheme. A start time set on the Sink applies to the samples
 * emitted after it, so the order of calls inside the collect functions is part of what is tested.
 * The last test compares text handed on in pieces with the same text encoded in one go.
 */
#include "pkg/prom/openmetrics_encoder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "gather_helper.hpp"
#include "pieces_check.hpp"

namespace kestrix::prom {
namespace {

using testing::GatherFrom;

// The error check does not stop the test: a failed gathering is still encoded, so both the error's
// message and the text mismatch are reported.
std::string OpenMetrics(const Gathering& g, EscapingScheme scheme = EscapingScheme::kUnderscores) {
  EXPECT_FALSE(g.err) << g.err.message();
  std::string out;
  EncodeOpenMetrics(g, scheme, out);
  return out;
}

// 1700000000.5 seconds after the epoch.
const std::chrono::system_clock::time_point kStart =
    std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000500));

TEST(OpenMetricsEncoderTest, WritesEachKindOfFamily) {
  struct Case {
    const char* what;
    std::function<void(Sink&)> collect;
    // The complete output with its "# EOF" line, so a missing, extra or reordered line fails the
    // case.
    const char* want;
  };
  // These are static so that the lambdas below can name them without capturing anything.
  static const Desc errorsDesc("bpftrace_tcp_errors", "bpftrace variable @errors", {});
  // The name already ends in "_total": the HELP and TYPE lines drop the suffix and the sample line
  // carries it once, not twice.
  static const Desc lost("bpftrace_tcp_lost_events_total", "events lost", {});
  static const Desc probes("bpftrace_tcp_probes_total", "number of attached probes", {});
  static const Desc hits("bpftrace_tcp_hits", "bpftrace map @hits", {"key"});
  static const Desc lat("bpftrace_tcp_lat", "bpftrace histogram @lat", {});
  static const Desc stats("bpftrace_tcp_stats", "bpftrace stats @stats", {"key"});
  // Taking the suffix off this name would leave nothing, so it is kept whole and the sample
  // becomes "_total_total".
  static const Desc bare("_total", "a name that is its suffix", {});
  const Case cases[] = {
      {"counter", [](Sink& s) { (void)s.Emit(errorsDesc, ValueType::kCounter, 42, {}); },
       "# HELP bpftrace_tcp_errors bpftrace variable @errors\n"
       "# TYPE bpftrace_tcp_errors counter\n"
       "bpftrace_tcp_errors_total 42\n"
       "# EOF\n"},
      {"counter with a start time",
       [](Sink& s) {
         // Must come before the Emit it is meant for. The value is written in exponent form,
         // 1.7000000005e+09, on a "_created" line right after the sample.
         s.SetCreated(kStart);
         (void)s.Emit(errorsDesc, ValueType::kCounter, 42, {});
       },
       "# HELP bpftrace_tcp_errors bpftrace variable @errors\n"
       "# TYPE bpftrace_tcp_errors counter\n"
       "bpftrace_tcp_errors_total 42\n"
       "bpftrace_tcp_errors_created 1.7000000005e+09\n"
       "# EOF\n"},
      {"counter named with _total",
       [](Sink& s) {
         s.SetCreated(kStart);
         (void)s.Emit(lost, ValueType::kCounter, 3, {});
       },
       "# HELP bpftrace_tcp_lost_events events lost\n"
       "# TYPE bpftrace_tcp_lost_events counter\n"
       "bpftrace_tcp_lost_events_total 3\n"
       "bpftrace_tcp_lost_events_created 1.7000000005e+09\n"
       "# EOF\n"},
      {"counter named _total alone",
       [](Sink& s) { (void)s.Emit(bare, ValueType::kCounter, 1, {}); },
       "# HELP _total a name that is its suffix\n"
       "# TYPE _total counter\n"
       "_total_total 1\n"
       "# EOF\n"},
      {"labelled counters, one with a start time",
       [](Sink& s) {
         // "b" is emitted before "a", but the output has "a" first: series are ordered by label
         // value, not by emission.
         std::string_view a = "a", b = "b";
         (void)s.Emit(hits, ValueType::kCounter, 1e6, {&b, 1});
         // Set between the two Emit calls, so only "a" gets a "_created" line; "b" was emitted
         // earlier and stays without one.
         s.SetCreated(kStart);
         (void)s.Emit(hits, ValueType::kCounter, 2, {&a, 1});
       },
       "# HELP bpftrace_tcp_hits bpftrace map @hits\n"
       "# TYPE bpftrace_tcp_hits counter\n"
       "bpftrace_tcp_hits_total{key=\"a\"} 2\n"
       "bpftrace_tcp_hits_created{key=\"a\"} 1.7000000005e+09\n"
       "bpftrace_tcp_hits_total{key=\"b\"} 1e+06\n"
       "# EOF\n"},
      // A gauge's name is its samples' whatever it ends in, and it has no start time.
      {"gauge",
       [](Sink& s) {
         s.SetCreated(kStart);
         (void)s.Emit(probes, ValueType::kGauge, 3, {});
       },
       "# HELP bpftrace_tcp_probes_total number of attached probes\n"
       "# TYPE bpftrace_tcp_probes_total gauge\n"
       "bpftrace_tcp_probes_total 3\n"
       "# EOF\n"},
      {"histogram with a sum",
       [](Sink& s) {
         s.SetCreated(kStart);
         // Each bucket is an upper bound and a cumulative count, written as given. The total of 8
         // becomes the "+Inf" bucket, so one observation of the 8 lies above 3.
         Bucket b[] = {{0.5, 1}, {1, 2}, {3, 7}};
         (void)s.EmitHistogram(lat, 8, 12.5, b, {});
       },
       "# HELP bpftrace_tcp_lat bpftrace histogram @lat\n"
       "# TYPE bpftrace_tcp_lat histogram\n"
       "bpftrace_tcp_lat_bucket{le=\"0.5\"} 1\n"
       "bpftrace_tcp_lat_bucket{le=\"1\"} 2\n"
       "bpftrace_tcp_lat_bucket{le=\"3\"} 7\n"
       "bpftrace_tcp_lat_bucket{le=\"+Inf\"} 8\n"
       "bpftrace_tcp_lat_count 8\n"
       "bpftrace_tcp_lat_sum 12.5\n"
       "bpftrace_tcp_lat_created 1.7000000005e+09\n"
       "# EOF\n"},
      // bpftrace reports no sum; -1 stands for it, which no sum can be, nor its count without it.
      {"histogram of bpftrace's",
       [](Sink& s) {
         s.SetCreated(kStart);
         // Equal counts of 2 mean nothing fell between 1 and 2, and the bucket is still written.
         // The total of 5 survives only as the "+Inf" bucket.
         Bucket b[] = {{1, 2}, {2, 2}};
         (void)s.EmitHistogram(lat, 5, -1, b, {});
       },
       "# HELP bpftrace_tcp_lat bpftrace histogram @lat\n"
       "# TYPE bpftrace_tcp_lat histogram\n"
       "bpftrace_tcp_lat_bucket{le=\"1\"} 2\n"
       "bpftrace_tcp_lat_bucket{le=\"2\"} 2\n"
       "bpftrace_tcp_lat_bucket{le=\"+Inf\"} 5\n"
       "bpftrace_tcp_lat_created 1.7000000005e+09\n"
       "# EOF\n"},
      {"histogram reaching below zero",
       [](Sink& s) {
         // With a bound below zero neither "_count" nor "_sum" is written, although a real count
         // of 3 and a sum of 4 are passed in.
         Bucket b[] = {{-2, 1}, {0, 3}};
         (void)s.EmitHistogram(lat, 3, 4, b, {});
       },
       "# HELP bpftrace_tcp_lat bpftrace histogram @lat\n"
       "# TYPE bpftrace_tcp_lat histogram\n"
       "bpftrace_tcp_lat_bucket{le=\"-2\"} 1\n"
       "bpftrace_tcp_lat_bucket{le=\"0\"} 3\n"
       "bpftrace_tcp_lat_bucket{le=\"+Inf\"} 3\n"
       "# EOF\n"},
      {"empty histogram", [](Sink& s) { (void)s.EmitHistogram(lat, 0, 0, {}, {}); },
       "# HELP bpftrace_tcp_lat bpftrace histogram @lat\n"
       "# TYPE bpftrace_tcp_lat histogram\n"
       "bpftrace_tcp_lat_bucket{le=\"+Inf\"} 0\n"
       "bpftrace_tcp_lat_count 0\n"
       "bpftrace_tcp_lat_sum 0\n"
       "# EOF\n"},
      {"summaries, one of negative values",
       [](Sink& s) {
         // One call covers both summaries below: the start time stays in force for later
         // emissions.
         s.SetCreated(kStart);
         // The sum of -7 is left out while its count of 2 stays; the positive series keeps both.
         // "neg" is written first though it is emitted second.
         std::string_view pos = "pos", neg = "neg";
         (void)s.EmitSummary(stats, 3, 1.25, {&pos, 1});
         (void)s.EmitSummary(stats, 2, -7, {&neg, 1});
       },
       "# HELP bpftrace_tcp_stats bpftrace stats @stats\n"
       "# TYPE bpftrace_tcp_stats summary\n"
       "bpftrace_tcp_stats_count{key=\"neg\"} 2\n"
       "bpftrace_tcp_stats_created{key=\"neg\"} 1.7000000005e+09\n"
       "bpftrace_tcp_stats_count{key=\"pos\"} 3\n"
       "bpftrace_tcp_stats_sum{key=\"pos\"} 1.25\n"
       "bpftrace_tcp_stats_created{key=\"pos\"} 1.7000000005e+09\n"
       "# EOF\n"},
      {"nothing", [](Sink&) {}, "# EOF\n"},
  };
  // A failing case does not end the loop, and c.what tells which one it was.
  for (const Case& c : cases) {
    EXPECT_EQ(OpenMetrics(GatherFrom(c.collect)), c.want) << c.what;
  }
}

TEST(OpenMetricsEncoderTest, EscapesHelpAndLabelValues) {
  // The help holds a backslash, quotes and a newline, and all three are escaped in the HELP line
  // just as in the label value. A raw newline would split the line in two.
  Desc d("m", "a \\ \"quoted\"\nhelp", {"key"});
  Gathering g = GatherFrom([&](Sink& s) {
    std::string_view v = "back\\slash \"quote\"\nline";
    (void)s.Emit(d, ValueType::kGauge, 1, {&v, 1});
  });
  EXPECT_EQ(OpenMetrics(g),
            "# HELP m a \\\\ \\\"quoted\\\"\\nhelp\n"
            "# TYPE m gauge\n"
            "m{key=\"back\\\\slash \\\"quote\\\"\\nline\"} 1\n"
            "# EOF\n");
}

// Encodes one gathering under four schemes. The name is escaped first and "_total" is looked for
// in the result, so what remains as the family name depends on the scheme.
TEST(OpenMetricsEncoderTest, NamesAreEscapedAsAskedBeforeTotalIsTakenOff) {
  Desc counter("my.count_total", "c", {"key"});
  Desc hist("my.hist", "h", {});
  Gathering g = GatherFrom([&](Sink& s) {
    s.SetCreated(kStart);
    std::string_view v = "v";
    (void)s.Emit(counter, ValueType::kCounter, 1, {&v, 1});
    Bucket bk[] = {{1, 1}};
    (void)s.EmitHistogram(hist, 1, 0.5, bk, {});
  });
  // A name that keeps its dot is quoted and moves inside the braces as the first entry, so even a
  // sample without labels has braces. The suffixes go inside the quotes.
  EXPECT_EQ(OpenMetrics(g, EscapingScheme::kAllowUtf8),
            "# HELP \"my.count\" c\n"
            "# TYPE \"my.count\" counter\n"
            "{\"my.count_total\",key=\"v\"} 1\n"
            "{\"my.count_created\",key=\"v\"} 1.7000000005e+09\n"
            "# HELP \"my.hist\" h\n"
            "# TYPE \"my.hist\" histogram\n"
            "{\"my.hist_bucket\",le=\"1\"} 1\n"
            "{\"my.hist_bucket\",le=\"+Inf\"} 1\n"
            "{\"my.hist_count\"} 1\n"
            "{\"my.hist_sum\"} 0.5\n"
            "{\"my.hist_created\"} 1.7000000005e+09\n"
            "# EOF\n");
  std::string underscores = OpenMetrics(g, EscapingScheme::kUnderscores);
  // The TYPE line and the sample are matched as one string, which also checks that nothing stands
  // between them.
  EXPECT_NE(underscores.find("# TYPE my_count counter\nmy_count_total{key=\"v\"} 1\n"),
            std::string::npos)
      << underscores;
  // "_" is written "__" here, so the name no longer ends in "_total" as it was.
  std::string dots = OpenMetrics(g, EscapingScheme::kDots);
  // "my.count_total" becomes "my_dot_count__total". Taking "_total" off leaves "my_dot_count_",
  // which keeps one underscore of the doubled pair, and adding it back restores both.
  EXPECT_NE(dots.find("# TYPE my_dot_count_ counter\nmy_dot_count__total{key=\"v\"} 1\n"),
            std::string::npos)
      << dots;
  std::string values = OpenMetrics(g, EscapingScheme::kValues);
  // The dot is written as its hex code between underscores, "_2e_". "_bucket" is added after
  // escaping, so its underscore stays single. The leading newline ties the match to the start of a
  // line.
  EXPECT_NE(values.find("\nU__my_2e_hist_bucket{le=\"1\"} 1\n"), std::string::npos) << values;
}

TEST(OpenMetricsEncoderTest, HandsTheTextOnInPiecesOfWholeSeries) {
  Desc hits("hits", "h", {"key"});
  Desc lat("lat", "l", {"key"});
  Gathering g = GatherFrom([&](Sink& s) {
    s.SetCreated(kStart);
    // For each i the histogram's counts are 1, i + 1 and 2 * i + 1, which never decrease, as
    // cumulative counts must not. For i = 7 the counter is 7 and the "+Inf" bucket 15, the two
    // lines named below as ones that may not end a piece.
    for (int i = 0; i < 50; ++i) {
      std::string key = "key" + std::to_string(i);
      std::string_view k = key;
      (void)s.Emit(hits, ValueType::kCounter, i, {&k, 1});
      Bucket b[] = {{1, 1}, {2, static_cast<uint64_t>(i + 1)}};
      (void)s.EmitHistogram(lat, 2 * i + 1, i, b, {&k, 1});
    }
  });
  // A series' lines stay together, its start time with them.
  ExpectWholeSeriesInPieces(
      "before\n" + OpenMetrics(g),
      [&](std::string& out, TextPieces* pieces) {
        // `out` already holds "before\n" at this point, which is why the expected text is given
        // the same prefix.
        EncodeOpenMetrics(g, EscapingScheme::kUnderscores, out, pieces);
      },
      {"hits_total{key=\"key7\"} 7\n", "_bucket{key=\"key7\",le=\"+Inf\"} 15\n"},
      [](size_t, const std::string& left, const std::vector<std::string>&) {
        // The end marker stays in `out` at every piece size, even one byte, so the caller must
        // still send what is left after the last piece.
        EXPECT_TRUE(left.ends_with("# EOF\n"));
      });
}

}  // namespace
}  // namespace kestrix::prom
