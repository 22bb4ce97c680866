/*
 * Pins the exact text that EncodeText writes for gathered metrics. Tests usually describe families
 * with Desc, emit samples through a Sink callback, and let GatherFrom turn that into a Gathering,
 * which the Text helper encodes for comparison with a literal. Since order, escaping and number
 * format are part of the expected strings, a change in how samples are sorted fails here as well
 * as a change in the encoder. One test fills in the Gathering by hand to reach a label that
 * descriptors refuse, and another passes a TextPieces so that the text leaves in parts.
 */
#include "pkg/prom/text_encoder.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "gather_helper.hpp"
#include "pieces_check.hpp"

namespace kestrix::prom {
namespace {

using testing::GatherFrom;

// A gathering error is reported without ending the test, so the text is still encoded and the
// comparison shows what came out. The default scheme leaves names of letters, digits and
// underscores as they are, so only tests about other names have to choose one.
std::string Text(const Gathering& g, EscapingScheme scheme = EscapingScheme::kUnderscores) {
  EXPECT_FALSE(g.err) << g.err.message();
  std::string out;
  EncodeText(g, scheme, out);
  return out;
}

TEST(TextEncoderTest, WritesEachKindOfFamily) {
  struct Case {
    const char* what;
    std::function<void(Sink&)> collect;
    const char* want;
  };
  // The descriptors are static because the lambdas in the table capture nothing: they can name a
  // local of static storage, but not an ordinary one.
  static const Desc errorsDesc("bpftrace_tcp_errors", "bpftrace variable @errors", {});
  static const Desc probes("bpftrace_tcp_probes_total", "number of attached probes", {});
  static const Desc hits("bpftrace_tcp_hits", "bpftrace map @hits", {"key"});
  static const Desc lat("bpftrace_tcp_lat", "bpftrace histogram @lat", {});
  static const Desc latMap("bpftrace_tcp_lat_by", "bpftrace histogram @lat_by", {"key"});
  static const Desc stats("bpftrace_tcp_stats", "bpftrace stats @stats", {});
  static const Desc statsMap("bpftrace_tcp_stats_by", "bpftrace stats @stats_by", {"key"});
  const Case cases[] = {
      {"counter", [](Sink& s) { (void)s.Emit(errorsDesc, ValueType::kCounter, 42, {}); },
       "# HELP bpftrace_tcp_errors bpftrace variable @errors\n"
       "# TYPE bpftrace_tcp_errors counter\n"
       "bpftrace_tcp_errors 42\n"},
      // The text format has no line for it.
      {"counter with a start time",
       [](Sink& s) {
         s.SetCreated(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
         (void)s.Emit(errorsDesc, ValueType::kCounter, 42, {});
       },
       "# HELP bpftrace_tcp_errors bpftrace variable @errors\n"
       "# TYPE bpftrace_tcp_errors counter\n"
       "bpftrace_tcp_errors 42\n"},
      {"gauge", [](Sink& s) { (void)s.Emit(probes, ValueType::kGauge, 3, {}); },
       "# HELP bpftrace_tcp_probes_total number of attached probes\n"
       "# TYPE bpftrace_tcp_probes_total gauge\n"
       "bpftrace_tcp_probes_total 3\n"},
      {"labelled",
       [](Sink& s) {
         // Emitted as y then x but expected as x then y: series are sorted by label value, not by
         // order of emission. `{&y, 1}` passes the single view as a list of one value.
         std::string_view y = "y", x = "x";
         (void)s.Emit(hits, ValueType::kGauge, 2.5, {&y, 1});
         (void)s.Emit(hits, ValueType::kGauge, 1e6, {&x, 1});
       },
       "# HELP bpftrace_tcp_hits bpftrace map @hits\n"
       "# TYPE bpftrace_tcp_hits gauge\n"
       "bpftrace_tcp_hits{key=\"x\"} 1e+06\n"
       "bpftrace_tcp_hits{key=\"y\"} 2.5\n"},
      {"histogram",
       [](Sink& s) {
         // Pairs of upper bound and cumulative count, so the 7 at bound 3 already includes the 2
         // at bound 1. The closing `+Inf` line is not in the list; it repeats the total count
         // passed to EmitHistogram, which is why the empty histogram still has one bucket line.
         Bucket b[] = {{0.5, 1}, {1, 2}, {3, 7}, {7, 7}};
         (void)s.EmitHistogram(lat, 7, -1, b, {});
       },
       "# HELP bpftrace_tcp_lat bpftrace histogram @lat\n"
       "# TYPE bpftrace_tcp_lat histogram\n"
       "bpftrace_tcp_lat_bucket{le=\"0.5\"} 1\n"
       "bpftrace_tcp_lat_bucket{le=\"1\"} 2\n"
       "bpftrace_tcp_lat_bucket{le=\"3\"} 7\n"
       "bpftrace_tcp_lat_bucket{le=\"7\"} 7\n"
       "bpftrace_tcp_lat_bucket{le=\"+Inf\"} 7\n"
       "bpftrace_tcp_lat_sum -1\n"
       "bpftrace_tcp_lat_count 7\n"},
      {"empty histogram", [](Sink& s) { (void)s.EmitHistogram(lat, 0, -1, {}, {}); },
       "# HELP bpftrace_tcp_lat bpftrace histogram @lat\n"
       "# TYPE bpftrace_tcp_lat histogram\n"
       "bpftrace_tcp_lat_bucket{le=\"+Inf\"} 0\n"
       "bpftrace_tcp_lat_sum -1\n"
       "bpftrace_tcp_lat_count 0\n"},
      {"histogram with labels",
       [](Sink& s) {
         // Sorting moves a histogram as a unit: the five lines of `a` come before the first line
         // of `b`, though `b` is emitted first. The `le` label follows the family's own label.
         std::string_view b = "b", a = "a";
         // Counts use the same number format as values, so 1500000 becomes 1.5e+06 in the bucket
         // and count lines, while the bound 1024 stays plain.
         Bucket large[] = {{1024, 1500000}};
         Bucket small[] = {{-2, 1}, {0, 3}};
         (void)s.EmitHistogram(latMap, 1500000, -1, large, {&b, 1});
         (void)s.EmitHistogram(latMap, 3, -1, small, {&a, 1});
       },
       "# HELP bpftrace_tcp_lat_by bpftrace histogram @lat_by\n"
       "# TYPE bpftrace_tcp_lat_by histogram\n"
       "bpftrace_tcp_lat_by_bucket{key=\"a\",le=\"-2\"} 1\n"
       "bpftrace_tcp_lat_by_bucket{key=\"a\",le=\"0\"} 3\n"
       "bpftrace_tcp_lat_by_bucket{key=\"a\",le=\"+Inf\"} 3\n"
       "bpftrace_tcp_lat_by_sum{key=\"a\"} -1\n"
       "bpftrace_tcp_lat_by_count{key=\"a\"} 3\n"
       "bpftrace_tcp_lat_by_bucket{key=\"b\",le=\"1024\"} 1.5e+06\n"
       "bpftrace_tcp_lat_by_bucket{key=\"b\",le=\"+Inf\"} 1.5e+06\n"
       "bpftrace_tcp_lat_by_sum{key=\"b\"} -1\n"
       "bpftrace_tcp_lat_by_count{key=\"b\"} 1.5e+06\n"},
      {"summary", [](Sink& s) { (void)s.EmitSummary(stats, 12, 3.5e9, {}); },
       "# HELP bpftrace_tcp_stats bpftrace stats @stats\n"
       "# TYPE bpftrace_tcp_stats summary\n"
       "bpftrace_tcp_stats_sum 3.5e+09\n"
       "bpftrace_tcp_stats_count 12\n"},
      {"summary with labels",
       [](Sink& s) {
         // The value is two characters, b and a quote. The text must hold b, backslash, quote,
         // which the C++ literal below spells with three backslashes.
         std::string_view b = "b\"", a = "a";
         (void)s.EmitSummary(statsMap, 0, 0, {&b, 1});
         (void)s.EmitSummary(statsMap, 2, -7, {&a, 1});
       },
       "# HELP bpftrace_tcp_stats_by bpftrace stats @stats_by\n"
       "# TYPE bpftrace_tcp_stats_by summary\n"
       "bpftrace_tcp_stats_by_sum{key=\"a\"} -7\n"
       "bpftrace_tcp_stats_by_count{key=\"a\"} 2\n"
       "bpftrace_tcp_stats_by_sum{key=\"b\\\"\"} 0\n"
       "bpftrace_tcp_stats_by_count{key=\"b\\\"\"} 0\n"},
  };
  // Every case is gathered on its own, so two cases can use the same descriptor without their
  // samples meeting.
  for (const Case& c : cases) {
    EXPECT_EQ(Text(GatherFrom(c.collect)), c.want) << c.what;
  }
}

// Help text and label values follow different rules: both escape backslash and newline, but a
// double quote is escaped only in a label value, where it would otherwise end the string.
TEST(TextEncoderTest, EscapesHelpAndLabelValues) {
  Desc d("m", "a \\ backslash\nand \"quotes\"", {"key"});
  Gathering g = GatherFrom([&](Sink& s) {
    std::string_view v = "say \"hi\"\\\nbye";
    (void)s.Emit(d, ValueType::kGauge, NAN, {&v, 1});
    // Bytes above 0x7F, which make up the UTF-8 letters here, must pass through unchanged.
    std::string_view w = "ünïcödé";
    (void)s.Emit(d, ValueType::kGauge, -INFINITY, {&w, 1});
  });
  EXPECT_EQ(Text(g),
            "# HELP m a \\\\ backslash\\nand \"quotes\"\n"
            "# TYPE m gauge\n"
            "m{key=\"say \\\"hi\\\"\\\\\\nbye\"} NaN\n"
            "m{key=\"ünïcödé\"} -Inf\n");
}

// Values are checked eight bytes at a time: a byte to escape at any place of a word, or in the
// bytes after the last whole word, must be found.
TEST(TextEncoderTest, EscapesAByteAtEveryPlaceOfALabelValue) {
  Desc d("m", "h", {"key"});
  // The sizes cover a value with no whole word (1 to 7), whole words with nothing left over (8 and
  // 16), and two words with a tail of up to four bytes (17 to 20).
  for (size_t size = 1; size <= 20; ++size) {
    for (size_t at = 0; at < size; ++at) {
      for (char special : {'"', '\\', '\n'}) {
        std::string value(size, 'a');
        value[at] = special;
        Gathering g = GatherFrom([&](Sink& s) {
          std::string_view v = value;
          (void)s.Emit(d, ValueType::kGauge, 1, {&v, 1});
        });
        // A newline becomes a backslash and the letter n; the other two keep their character
        // behind a backslash. For size 3, place 1 and a quote, the result is a, backslash, quote,
        // a. The std::string around the backslash matters: adding a char to a bare literal would
        // move a pointer instead of joining text.
        std::string escaped = value.substr(0, at) +
                              (special == '\n' ? "\\n" : std::string("\\") + special) +
                              value.substr(at + 1);
        EXPECT_EQ(Text(g), "# HELP m h\n# TYPE m gauge\nm{key=\"" + escaped + "\"} 1\n")
            << "size " << size << ", at " << at;
      }
    }
  }
}

TEST(TextEncoderTest, WritesFamiliesInGatheredOrderWithSortedLabels) {
  Desc b("b", "second", {"zone", "app"});
  Desc a("a", "first", {});
  Gathering g = GatherFrom([&](Sink& s) {
    // Values are given in the descriptor's label order, zone then app. When the output sorts the
    // names, each value must move with its name, giving app="web" before zone="z1".
    std::string_view v[] = {"z1", "web"};
    (void)s.Emit(b, ValueType::kCounter, 1, v);
    (void)s.Emit(a, ValueType::kGauge, 0.25, {});
  });
  EXPECT_EQ(Text(g),
            "# HELP a first\n# TYPE a gauge\na 0.25\n"
            "# HELP b second\n# TYPE b counter\nb{app=\"web\",zone=\"z1\"} 1\n");
}

TEST(TextEncoderTest, NamesOutsideTheClassicSetAreEscapedOrQuoted) {
  // This name mixes a dash with underscores, so the schemes below show how they treat a character
  // that is already legal beside one that is not.
  Desc gauge("bpftrace_my-probe_hits", "bpftrace map @hits", {"key"});
  Desc plain("my.metric", "dotted", {});
  Desc hist("my.hist", "h", {});
  Desc stats("my.stats", "s", {"key"});
  Gathering g = GatherFrom([&](Sink& s) {
    std::string_view v = "v";
    (void)s.Emit(gauge, ValueType::kCounter, 1, {&v, 1});
    (void)s.Emit(plain, ValueType::kGauge, 2, {});
    Bucket bk[] = {{1, 1}};
    (void)s.EmitHistogram(hist, 1, 0.5, bk, {});
    (void)s.EmitSummary(stats, 3, 1.25, {&v, 1});
  });
  // A name that needs quotes moves inside the braces as the first item, so even a series without
  // labels gets braces. Suffixes such as _bucket go inside the quotes, as part of the name.
  EXPECT_EQ(Text(g, EscapingScheme::kAllowUtf8),
            "# HELP \"bpftrace_my-probe_hits\" bpftrace map @hits\n"
            "# TYPE \"bpftrace_my-probe_hits\" counter\n"
            "{\"bpftrace_my-probe_hits\",key=\"v\"} 1\n"
            "# HELP \"my.hist\" h\n"
            "# TYPE \"my.hist\" histogram\n"
            "{\"my.hist_bucket\",le=\"1\"} 1\n"
            "{\"my.hist_bucket\",le=\"+Inf\"} 1\n"
            "{\"my.hist_sum\"} 0.5\n"
            "{\"my.hist_count\"} 1\n"
            "# HELP \"my.metric\" dotted\n"
            "# TYPE \"my.metric\" gauge\n"
            "{\"my.metric\"} 2\n"
            "# HELP \"my.stats\" s\n"
            "# TYPE \"my.stats\" summary\n"
            "{\"my.stats_sum\",key=\"v\"} 1.25\n"
            "{\"my.stats_count\",key=\"v\"} 3\n");
  // Each dash or dot becomes one underscore. The names are then classic again, so they return to
  // the front of the braces, and a series without labels has none.
  EXPECT_EQ(Text(g, EscapingScheme::kUnderscores),
            "# HELP bpftrace_my_probe_hits bpftrace map @hits\n"
            "# TYPE bpftrace_my_probe_hits counter\n"
            "bpftrace_my_probe_hits{key=\"v\"} 1\n"
            "# HELP my_hist h\n"
            "# TYPE my_hist histogram\n"
            "my_hist_bucket{le=\"1\"} 1\n"
            "my_hist_bucket{le=\"+Inf\"} 1\n"
            "my_hist_sum 0.5\n"
            "my_hist_count 1\n"
            "# HELP my_metric dotted\n"
            "# TYPE my_metric gauge\n"
            "my_metric 2\n"
            "# HELP my_stats s\n"
            "# TYPE my_stats summary\n"
            "my_stats_sum{key=\"v\"} 1.25\n"
            "my_stats_count{key=\"v\"} 3\n");
  // Here a dot becomes `_dot_`, and an underscore and a dash both become a double underscore. The
  // suffix is added after escaping: my.stats ends in `_count`, not `__count`.
  std::string dots = Text(g, EscapingScheme::kDots);
  // The leading newline ties the match to the start of a line, so a HELP or TYPE line cannot
  // satisfy it.
  EXPECT_NE(dots.find("\nbpftrace__my__probe__hits{key=\"v\"} 1\n"), std::string::npos) << dots;
  EXPECT_NE(dots.find("\nmy_dot_metric 2\n"), std::string::npos) << dots;
  EXPECT_NE(dots.find("\nmy_dot_stats_count{key=\"v\"} 3\n"), std::string::npos) << dots;
  // An escaped name starts with `U__` and writes the dot as its hexadecimal code between
  // underscores, `_2e_`. The suffix again stays unescaped.
  std::string values = Text(g, EscapingScheme::kValues);
  EXPECT_NE(values.find("\nU__my_2e_hist_bucket{le=\"1\"} 1\n"), std::string::npos) << values;
  EXPECT_NE(values.find("\n# TYPE U__my_2e_stats summary\nU__my_2e_stats_sum{key=\"v\"} 1.25\n"),
            std::string::npos)
      << values;
}

// Only the label name is quoted, in its usual place before the equals sign; the metric name `m` is
// classic and stays in front of the braces.
TEST(TextEncoderTest, QuotesLabelNamesOutsideTheClassicSet) {
  Desc d("m", "h", {"dotted.label"});
  Gathering g = GatherFrom([&](Sink& s) {
    std::string_view v = "v";
    (void)s.Emit(d, ValueType::kGauge, 1, {&v, 1});
  });
  EXPECT_EQ(Text(g, EscapingScheme::kAllowUtf8),
            "# HELP m h\n# TYPE m gauge\nm{\"dotted.label\"=\"v\"} 1\n");
  EXPECT_EQ(Text(g, EscapingScheme::kUnderscores),
            "# HELP m h\n# TYPE m gauge\nm{dotted_label=\"v\"} 1\n");
}

// Registered descriptors cannot carry a "__name__" label; a gathering built by hand can.
TEST(TextEncoderTest, EscapesValuesOfTheNameLabel) {
  Gathering g;
  // Both values lie end to end in one string, and `labels` cuts them out by offset and length:
  // nine characters from 0 give my.metric, five from 9 give plain. With one label name in the
  // family, each sample takes one entry, starting at its labelsBegin.
  g.labelText = "my.metricplain";
  g.labels = {{0, 9}, {9, 5}};
  g.samples = {Sample{.labelsBegin = 0, .value = 1}, Sample{.labelsBegin = 1, .value = 2}};
  g.families.push_back(Family{.name = "up",
                              .help = "h",
                              .type = MetricType::kGauge,
                              .labelNames = {"__name__"},
                              .samplesBegin = 0,
                              .samplesEnd = 2});
  // The value of this label is a metric name, so it is escaped like one. The label name keeps its
  // double underscores, and plain has nothing to escape.
  EXPECT_EQ(Text(g, EscapingScheme::kDots),
            "# HELP up h\n# TYPE up gauge\n"
            "up{__name__=\"my_dot_metric\"} 1\nup{__name__=\"plain\"} 2\n");
  EXPECT_EQ(Text(g, EscapingScheme::kAllowUtf8),
            "# HELP up h\n# TYPE up gauge\n"
            "up{__name__=\"my.metric\"} 1\nup{__name__=\"plain\"} 2\n");
}

TEST(TextEncoderTest, HandsTheTextOnInPiecesOfWholeSeries) {
  Desc hits("hits", "h", {"key"});
  Desc lat("lat", "l", {"key"});
  Gathering g = GatherFrom([&](Sink& s) {
    for (int i = 0; i < 50; ++i) {
      std::string key = "key" + std::to_string(i);
      std::string_view k = key;
      (void)s.Emit(hits, ValueType::kCounter, i, {&k, 1});
      Bucket b[] = {{1, 1}, {2, static_cast<uint64_t>(i)}};
      (void)s.EmitHistogram(lat, 2 * i, -1, b, {&k, 1});
    }
  });
  // A histogram's lines stay together.
  const std::string whole = "before\n" + Text(g);
  // The reference text is encoded in one go, this run with a TextPieces. The last callback also
  // fixes the boundary: at a piece size equal to the length of the whole text, something must
  // already be handed on.
  ExpectWholeSeriesInPieces(
      whole,
      [&](std::string& out, TextPieces* pieces) {
        // The scheme has to match the default of Text, which produced the reference.
        EncodeText(g, EscapingScheme::kUnderscores, out, pieces);
      },
      {"_bucket{key=\"key7\",le=\"1\"} 1\n"},
      [&](size_t bytes, const std::string&, const std::vector<std::string>& taken) {
        // Text shorter than a piece is left whole to the caller.
        EXPECT_EQ(taken.empty(), bytes > whole.size());
      });
}

TEST(TextEncoderTest, AppendsToWhatTheBufferHolds) {
  Desc d("m", "h", {});
  Gathering g = GatherFrom([&](Sink& s) { (void)s.Emit(d, ValueType::kGauge, 1, {}); });
  std::string out = "prefix\n";
  EncodeText(g, EscapingScheme::kUnderscores, out);
  EXPECT_EQ(out, "prefix\n# HELP m h\n# TYPE m gauge\nm 1\n");
  std::string empty;
  // A gathering without families adds nothing, not even a blank line.
  EncodeText(Gathering{}, EscapingScheme::kUnderscores, empty);
  EXPECT_EQ(empty, "");
}

}  // namespace
}  // namespace kestrix::prom
