/*
 * Checks how collectors' samples become one sorted Gathering. Collectors emit samples through a
 * Sink, and either a Registry runs them and returns the result, or a test drives a Gatherer
 * directly and calls Finish on it. The tests then read families, samples, labels and buckets back
 * through the Gathering, mostly as the short strings that Series builds. Some faults come back
 * from the emit call itself, while a series emitted twice shows only in the finished gathering, so
 * many tests check both places. Later tests cover forgetting, merging, parts, start times,
 * recycled gatherings and collections shared between threads.
 */
#include "pkg/prom/registry.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes.hpp"
#include "pkg/prom/gatherer.hpp"

namespace kestrix::prom {
namespace {

using testing::FuncCollector;
using ::testing::HasSubstr;

// Passes the single label value as a one-element span over the by-value parameter `key`. The span
// is valid only until this call returns, and callers often hand in a temporary string as well.
errors::Error EmitKeyed(Sink& sink, const Desc& d, ValueType t, double v, std::string_view key) {
  return sink.Emit(d, t, v, {&key, 1});
}

// "name{v1,v2} value" per sample, in gathered order.
std::vector<std::string> Series(const Gathering& g) {
  std::vector<std::string> out;
  // Families and samples are walked in the order the gathering holds them and nothing is sorted
  // here, so comparing the result with an ordered list also tests the gathering's sort.
  for (const Family& f : g.families) {
    for (const Sample& s : g.Samples(f)) {
      std::string line = f.name + "{";
      for (size_t i = 0; i < f.labelNames.size(); ++i) {
        if (i > 0) line += ",";
        // Each label is written as name=value, so the key "bash" with value 2 gives
        // `hits{key=bash} 2`, and an empty value gives `hits{key=} 2`.
        line += f.labelNames[i] + "=" + std::string(g.LabelValue(s, i));
      }
      // The cast drops any fraction: a summary with the sum 1.5 would print as 1. Tests that care
      // about fractions, counts or buckets read the Sample itself.
      line += "} " + std::to_string(static_cast<int>(s.value));
      out.push_back(line);
    }
  }
  return out;
}

// Families are emitted in an order that is not alphabetical, and so are the keys within `hits`, so
// the expected list can only come from sorting. An emit returns an error that tests as true when
// something went wrong, hence EXPECT_FALSE around each call.
TEST(RegistryTest, SortsFamiliesByNameAndSamplesByLabelValues) {
  Desc zeta("zeta", "z", {}), hits("hits", "h", {"key"}), alpha("alpha", "a", {});
  Desc pair("pair", "p", {"zone", "app"});  // label names out of order on purpose
  FuncCollector c([&](Sink& sink) {
    EXPECT_FALSE(sink.Emit(zeta, ValueType::kGauge, 1, {}));
    // Label values are compared as bytes: the empty value comes first, and "Zsh" comes before
    // "bash" because upper-case letters have smaller codes than lower-case ones.
    for (const char* key : {"sshd", "bash", "cron", "Zsh", ""}) {
      EXPECT_FALSE(EmitKeyed(sink, hits, ValueType::kCounter, 2, key));
    }
    EXPECT_FALSE(sink.Emit(alpha, ValueType::kGauge, 3, {}));
    // Values are given in the descriptor's own order, zone then app, but come back ordered by
    // label name. So `c2`, with zone z9 and app a, sorts first on its app although its zone is the
    // largest of the three.
    std::string_view a[] = {"z1", "b"}, b[] = {"z0", "b"}, c2[] = {"z9", "a"};
    EXPECT_FALSE(sink.Emit(pair, ValueType::kGauge, 4, a));
    EXPECT_FALSE(sink.Emit(pair, ValueType::kGauge, 5, b));
    EXPECT_FALSE(sink.Emit(pair, ValueType::kGauge, 6, c2));
  });
  Registry r;
  ASSERT_FALSE(r.Register(c));
  Gathering g = r.Gather();
  ASSERT_FALSE(g.err) << g.err.message();
  EXPECT_THAT(Series(g), ::testing::ElementsAre(
                             "alpha{} 3", "hits{key=} 2", "hits{key=Zsh} 2", "hits{key=bash} 2",
                             "hits{key=cron} 2", "hits{key=sshd} 2",
                             // labels written by name: app first, so sorted by app, then zone
                             "pair{app=a,zone=z9} 6", "pair{app=b,zone=z0} 5",
                             "pair{app=b,zone=z1} 4", "zeta{} 1"));
  EXPECT_EQ(g.families[0].type, MetricType::kGauge);
  EXPECT_EQ(g.families[1].type, MetricType::kCounter);
  EXPECT_EQ(g.families[1].help, "h");
}

// The series "y" is emitted before "x" and sorted after it, with a different number of buckets. If
// the sort moved samples without keeping their link to the buckets, "x" would show the one bucket
// of "y".
TEST(RegistryTest, KeepsHistogramBucketsWithTheirSample) {
  Desc lat("lat", "bpftrace histogram @lat", {"key"});
  FuncCollector c([&](Sink& sink) {
    // Bucket counts are cumulative: 2 observations at or below 1, 7 at or below 3, and still 7 at
    // or below 7, which matches the count of 7 passed with them.
    Bucket b1[] = {{1, 2}, {3, 7}, {7, 7}};
    Bucket b2[] = {{0.5, 1}};
    std::string_view y = "y", x = "x";
    EXPECT_FALSE(sink.EmitHistogram(lat, 1, 0.25, b2, {&y, 1}));
    EXPECT_FALSE(sink.EmitHistogram(lat, 7, -1, b1, {&x, 1}));
  });
  Registry r;
  ASSERT_FALSE(r.Register(c));
  Gathering g = r.Gather();
  ASSERT_FALSE(g.err);
  ASSERT_EQ(g.families.size(), 1u);
  auto samples = g.Samples(g.families[0]);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(g.LabelValue(samples[0], 0), "x");
  EXPECT_EQ(samples[0].count, 7u);
  EXPECT_EQ(samples[0].value, -1);
  ASSERT_EQ(g.Buckets(samples[0]).size(), 3u);
  EXPECT_EQ(g.Buckets(samples[0])[1].cumulativeCount, 7u);
  EXPECT_EQ(g.Buckets(samples[1]).size(), 1u);
  EXPECT_EQ(g.Buckets(samples[1])[0].upperBound, 0.5);
}

TEST(RegistryTest, SortsSummariesAndReportsTheSameSeriesTwice) {
  Desc stats("bpftrace_tcp_stats", "bpftrace stats @stats", {"key"});
  FuncCollector c([&](Sink& sink) {
    std::string_view b = "b", a = "a";
    EXPECT_FALSE(sink.EmitSummary(stats, 3, 1.5, {&b, 1}));
    EXPECT_FALSE(sink.EmitSummary(stats, 0, 0, {&a, 1}));
    // Emitting a series again returns no error here. The repeat is reported by the finished
    // gathering, which keeps count 3 and sum 1.5 from the first emit and drops 9 and 99.
    EXPECT_FALSE(sink.EmitSummary(stats, 9, 99, {&b, 1}));
  });
  Registry r;
  ASSERT_FALSE(r.Register(c));
  Gathering g = r.Gather();
  EXPECT_EQ(g.err.message(),
            R"(collected metric "bpftrace_tcp_stats" {key="b"} was collected before with the same )"
            "name and label values");
  ASSERT_EQ(g.families.size(), 1u);
  EXPECT_EQ(g.families[0].type, MetricType::kSummary);
  auto samples = g.Samples(g.families[0]);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(g.LabelValue(samples[0], 0), "a");
  EXPECT_EQ(g.LabelValue(samples[1], 0), "b");
  EXPECT_EQ(samples[1].count, 3u) << "of two equal series the first collected stays";
  EXPECT_EQ(samples[1].value, 1.5);
  EXPECT_EQ(samples[1].bucketsCount, 0u);
}

TEST(RegistryTest, RefusesSamplesThatCannotBeBuiltWithoutFailingTheGathering) {
  // A descriptor with a bad name can still be constructed; the error comes back from each emit
  // that uses it.
  Desc refused("", "bpftrace histogram @", {});
  Desc keyed("hits", "h", {"key"});
  Desc summed("summed", "s", {"key"});
  Desc ok("ok", "fine", {});
  std::vector<std::string> errs;
  FuncCollector c([&](Sink& sink) {
    // Records one entry per call, with "none" for success, so that errs[i] always belongs to the
    // i-th emit below.
    auto note = [&](errors::Error e) { errs.push_back(e ? e.message() : "none"); };
    note(sink.Emit(refused, ValueType::kGauge, 1, {}));
    note(sink.EmitHistogram(refused, 0, -1, {}, {}));
    note(sink.Emit(keyed, ValueType::kGauge, 1, {}));  // no label value
    note(EmitKeyed(sink, keyed, ValueType::kGauge, 1, "bad\xff"));
    std::string_view bad = "bad\xff";
    note(sink.EmitSummary(summed, 1, 1, {&bad, 1}));
    note(sink.EmitSummary(refused, 1, 1, {}));
    Bucket unordered[] = {{3, 1}, {1, 2}};
    note(sink.EmitHistogram(ok, 2, 1, unordered, {}));
    // An infinite upper bound is refused with the same message as bounds out of order, even when
    // it is the only bucket.
    Bucket inf[] = {{INFINITY, 1}};
    note(sink.EmitHistogram(ok, 2, 1, inf, {}));
    // The two refused histograms before this used the same descriptor. Had either one left a
    // family behind, its type would be histogram and this gauge would fail with a type clash.
    note(sink.Emit(ok, ValueType::kGauge, 1, {}));
  });
  Registry r;
  ASSERT_FALSE(r.Register(c));
  Gathering g = r.Gather();
  // Refused samples are reported to the collector alone: the gathering carries no error, and the
  // families `hits` and `summed` do not appear in it.
  EXPECT_FALSE(g.err) << g.err.message();
  EXPECT_THAT(Series(g), ::testing::ElementsAre("ok{} 1"));
  ASSERT_EQ(errs.size(), 9u);
  EXPECT_EQ(errs[0], R"("" is not a valid metric name)");
  EXPECT_EQ(errs[1], errs[0]);
  EXPECT_THAT(errs[2], HasSubstr("inconsistent label cardinality"));
  EXPECT_THAT(errs[3], HasSubstr("is not valid UTF-8"));
  EXPECT_THAT(errs[4], HasSubstr("is not valid UTF-8"));
  EXPECT_EQ(errs[5], errs[0]);
  EXPECT_THAT(errs[6], HasSubstr("ascending order"));
  EXPECT_THAT(errs[7], HasSubstr("ascending order"));
  EXPECT_EQ(errs[8], "none");
}

TEST(RegistryTest, ReportsTheSameSeriesTwice) {
  Desc hits("bpftrace_tcp_hits", "bpftrace map @hits", {"key"});
  Desc other("other", "o", {});
  FuncCollector c([&](Sink& sink) {
    EXPECT_FALSE(EmitKeyed(sink, hits, ValueType::kGauge, 1, "x"));
    EXPECT_FALSE(EmitKeyed(sink, hits, ValueType::kGauge, 2, "y"));
    EXPECT_FALSE(sink.Emit(other, ValueType::kGauge, 9, {}));
    // The repeat of "x" comes after another key and another family, so finding it cannot depend on
    // the two emits being next to each other.
    EXPECT_FALSE(EmitKeyed(sink, hits, ValueType::kGauge, 3, "x"));
  });
  Registry r;
  ASSERT_FALSE(r.Register(c));
  Gathering g = r.Gather();
  ASSERT_TRUE(g.err);
  EXPECT_EQ(g.err.message(),
            R"(collected metric "bpftrace_tcp_hits" {key="x"} was collected before with the same )"
            "name and label values");
  // The first one collected stays.
  EXPECT_THAT(Series(g), ::testing::ElementsAre("bpftrace_tcp_hits{key=x} 1",
                                                "bpftrace_tcp_hits{key=y} 2", "other{} 9"));
}

TEST(RegistryTest, ReportsInconsistentFamilies) {
  enum class Kind { kGauge, kCounter, kHistogram, kSummary };
  struct Case {
    const char* what;
    Kind firstKind;
    Desc second;
    Kind secondKind;
    std::string want;
  };
  // Emits one sample of the wanted kind, so that a table row can pair any two kinds under the same
  // family name.
  auto emit = [](Sink& sink, Kind kind, const Desc& d, double v) {
    // One value is supplied for each label the descriptor declares. That keeps the label count
    // right, so the label clash case fails on the differing names and not on the number of values.
    std::vector<std::string_view> labels(d.variableLabels().size(), "x");
    switch (kind) {
      case Kind::kGauge:
        return sink.Emit(d, ValueType::kGauge, v, labels);
      case Kind::kCounter:
        return sink.Emit(d, ValueType::kCounter, v, labels);
      case Kind::kHistogram:
        return sink.EmitHistogram(d, 1, v, {}, labels);
      case Kind::kSummary:
        return sink.EmitSummary(d, 1, v, labels);
    }
    // Reached only for a value outside the enumerators. It gives the lambda a return on that path
    // too.
    return errors::Error();
  };
  Desc first("bpftrace_tcp_probes_total", "number of attached probes", {});
  Desc same("bpftrace_tcp_probes_total", "number of attached probes", {});
  Case cases[] = {
      {"help clash", Kind::kGauge,
       Desc("bpftrace_tcp_probes_total", "bpftrace variable @probes_total", {}), Kind::kGauge,
       R"(collected metric "bpftrace_tcp_probes_total" has help "bpftrace variable @probes_total")"
       R"( but should have "number of attached probes")"},
      {"type clash", Kind::kGauge, same, Kind::kCounter,
       R"(collected metric "bpftrace_tcp_probes_total" has type counter but should have type gauge)"},
      {"histogram clash", Kind::kGauge, same, Kind::kHistogram,
       R"(collected metric "bpftrace_tcp_probes_total" has type histogram but should have type)"
       " gauge"},
      {"summary into a gauge", Kind::kGauge, same, Kind::kSummary,
       R"(collected metric "bpftrace_tcp_probes_total" has type summary but should have type)"
       " gauge"},
      {"histogram into a summary", Kind::kSummary, same, Kind::kHistogram,
       R"(collected metric "bpftrace_tcp_probes_total" has type histogram but should have type)"
       " summary"},
      {"label clash", Kind::kGauge,
       Desc("bpftrace_tcp_probes_total", "number of attached probes", {"key"}), Kind::kGauge,
       R"(collected metric "bpftrace_tcp_probes_total" has label names ["key"] but should have [])"},
  };
  for (Case& c : cases) {
    errors::Error emitted;
    FuncCollector col([&](Sink& sink) {
      // The first sample fixes the family's help, type and label names. The second is measured
      // against them, which is why the messages say what it "should have".
      EXPECT_FALSE(emit(sink, c.firstKind, first, 4));
      emitted = emit(sink, c.secondKind, c.second, 1);
    });
    Registry r;
    ASSERT_FALSE(r.Register(col));
    Gathering g = r.Gather();
    ASSERT_TRUE(g.err) << c.what;
    EXPECT_EQ(g.err.message(), c.want) << c.what;
    // The same error reaches both sides: the emit call returns it to the collector and the
    // gathering keeps it. The first sample, with value 4, is still served.
    EXPECT_EQ(emitted, g.err) << c.what;
    EXPECT_THAT(Series(g), ::testing::ElementsAre("bpftrace_tcp_probes_total{} 4")) << c.what;
  }
}

TEST(RegistryTest, ListsSeveralProblemsAndCountsTheRest) {
  Desc d("dup", "d", {"key"});
  FuncCollector c([&](Sink& sink) {
    // Each of the 15 keys is emitted twice, which makes 15 problems. The message gives the total
    // and ends with "and 5 more", so ten are written out, and one sample per key remains.
    for (int i = 0; i < 15; ++i) {
      std::string key = "k" + std::to_string(i);
      EXPECT_FALSE(EmitKeyed(sink, d, ValueType::kGauge, 1, key));
      EXPECT_FALSE(EmitKeyed(sink, d, ValueType::kGauge, 2, key));
    }
  });
  Registry r;
  ASSERT_FALSE(r.Register(c));
  Gathering g = r.Gather();
  ASSERT_TRUE(g.err);
  EXPECT_THAT(g.err.message(), ::testing::StartsWith("15 errors occurred:\n* collected metric"));
  EXPECT_THAT(g.err.message(), ::testing::EndsWith("\n* ... and 5 more"));
  EXPECT_EQ(Series(g).size(), 15u);
}

// Two collectors emit into one family through the same descriptor, and their samples end up in a
// single list sorted by label: "a" comes before "b" although its collector was registered later.
// The collector that emits nothing adds no family.
TEST(RegistryTest, DropsFamiliesWithoutSamplesAndCollectsInRegistrationOrder) {
  Desc shared("shared", "s", {"key"});
  FuncCollector empty([](Sink&) {});
  FuncCollector one(
      [&](Sink& sink) { EXPECT_FALSE(EmitKeyed(sink, shared, ValueType::kGauge, 1, "b")); });
  FuncCollector two(
      [&](Sink& sink) { EXPECT_FALSE(EmitKeyed(sink, shared, ValueType::kGauge, 2, "a")); });
  Registry r;
  ASSERT_FALSE(r.Register(empty));
  ASSERT_FALSE(r.Register(one));
  ASSERT_FALSE(r.Register(two));
  Gathering g = r.Gather();
  ASSERT_FALSE(g.err);
  EXPECT_THAT(Series(g), ::testing::ElementsAre("shared{key=a} 2", "shared{key=b} 1"));
  EXPECT_TRUE(Registry().Gather().families.empty());
}

// A collector that learns mid-collection that later values of a variable supersede what it
// emitted forgets the variable's family and emits again; the other families stay as taken.
TEST(RegistryTest, ForgetDropsWhatTheFamilyTookSoFar) {
  // These are static so that the helper lambdas below can use them without capturing anything.
  static const Desc hits("hits", "h", {"key"});
  static const Desc hitsToo("hits", "h", {"key"});  // another descriptor of the same family
  static const Desc lat("lat", "l", {"key"});
  static const Desc stats("stats", "s", {"key"});
  static const Desc other("other", "o", {});
  static const Desc neverEmitted("hits", "h", {"key"});
  static const Desc refused("", "h", {});
  static const Desc clashing("hits", "another help", {"key"});
  auto keyed = [](Sink& sink, const Desc& d, double v, std::string_view key) {
    EXPECT_FALSE(sink.Emit(d, ValueType::kGauge, v, {&key, 1}));
  };
  auto histogramAndSummary = [](Sink& sink) {
    std::string_view a = "a";
    Bucket b[] = {{1, 2}, {4, 3}};
    EXPECT_FALSE(sink.EmitHistogram(lat, 3, 7, b, {&a, 1}));
    EXPECT_FALSE(sink.EmitSummary(stats, 5, 8, {&a, 1}));
  };
  struct Case {
    // The table drives one collection per row and gives the series that must be left, the largest
    // number of samples held at any moment, and the error message, if there is one.
    const char* what;
    std::function<void(Sink&)> collect;
    std::vector<std::string> want;
    size_t peakSamples;  // what the next gathering reserves
    const char* err = "";
  };
  const Case cases[] = {
      {"emitted again after",
       [&](Sink& s) {
         keyed(s, hits, 1, "x");
         histogramAndSummary(s);
         keyed(s, hits, 2, "y");
         keyed(s, hitsToo, 3, "z");
         EXPECT_FALSE(s.Emit(other, ValueType::kGauge, 4, {}));
         // Forgetting through one descriptor empties the whole family, including the "z" sample
         // that came through `hitsToo`. Six samples were held at this point; three go, and the two
         // emitted below bring the total to five, so the peak stays 6.
         s.Forget(hits);
         keyed(s, hits, 5, "y");  // the same series as a forgotten one: no duplicate
         keyed(s, hitsToo, 6, "w");
       },
       {"hits{key=w} 6", "hits{key=y} 5", "lat{key=a} 7", "other{} 4", "stats{key=a} 8"},
       6},
      {"all forgotten",
       [&](Sink& s) {
         keyed(s, hits, 1, "x");
         // Puts samples of other families, one of them with buckets, next to those being
         // forgotten, to show that only the named families lose anything.
         histogramAndSummary(s);
         s.Forget(stats);
         s.Forget(hitsToo);  // not emitted here: its family keeps its samples
         s.Forget(hits);
       },
       {"lat{key=a} 7"},
       3},
      {"never emitted",
       [&](Sink& s) {
         s.Forget(hits);
         keyed(s, hits, 1, "x");
         // This descriptor has the same name and help as `hits`, but nothing was emitted through
         // it, so the "x" sample stays. The same holds for the descriptor with the bad name and
         // for `other`.
         s.Forget(neverEmitted);
         s.Forget(refused);
         s.Forget(other);
       },
       {"hits{key=x} 1"},
       1},
      {"clashing descriptor",
       [&](Sink& s) {
         keyed(s, hits, 1, "x");
         std::string_view y = "y";
         EXPECT_TRUE(s.Emit(clashing, ValueType::kGauge, 2, {&y, 1}));
         // The clashing descriptor was refused and so has no claim on the family: forgetting it
         // leaves the sample of `hits` in place, and the error already recorded is still reported
         // at the end.
         s.Forget(clashing);
       },
       {"hits{key=x} 1"},
       1,
       R"(collected metric "hits" has help "another help" but should have "h")"},
  };
  for (const Case& c : cases) {
    // Uses a Gatherer directly as the sink, without a registry, because Sizes has to be read
    // between the collection and Finish. Finish is called on an rvalue and ends the use of the
    // gatherer.
    Gatherer gatherer;
    c.collect(gatherer);
    EXPECT_EQ(gatherer.Sizes().samples, c.peakSamples) << c.what;
    Gathering g = std::move(gatherer).Finish();
    EXPECT_EQ(g.err.message(), c.err) << c.what;
    EXPECT_EQ(Series(g), c.want) << c.what;
    for (const Family& f : g.families) {
      if (f.name == "lat") {
        // In the first case this sample was taken after a forgotten one and has to move down. Its
        // count and both buckets must move with it.
        const Sample& s = g.Samples(f)[0];
        EXPECT_EQ(s.count, 3u) << c.what;
        ASSERT_EQ(g.Buckets(s).size(), 2u) << c.what;
        EXPECT_EQ(g.Buckets(s)[1].upperBound, 4) << c.what;
        EXPECT_EQ(g.Buckets(s)[1].cumulativeCount, 3u) << c.what;
      }
      if (f.name == "stats") {
        EXPECT_EQ(g.Samples(f)[0].count, 5u) << c.what;
      }
    }
  }
}

// Series alike merge as their descriptor says: counts add, a gauge's last value stands, and a
// histogram's buckets add bound by bound, also where the two show different bounds.
TEST(RegistryTest, MergesSeriesAlikeAsTheirDescriptorSays) {
  // Each descriptor carries its own rule for series that are alike. The histogram appears under
  // two rules: kAddCounts adds counts and buckets and leaves the value at -1, while kAdd also adds
  // the values, giving -2.
  static const Desc counter("c", "c", {"key"}, Alike::kAdd);
  static const Desc gauge("g", "g", {"key"}, Alike::kKeepLast);
  static const Desc summary("s", "s", {"key"}, Alike::kAdd);
  static const Desc hist("h", "h", {"key"}, Alike::kAddCounts);
  static const Desc histSum("hs", "hs", {"key"}, Alike::kAdd);
  std::string_view x = "x", y = "y";
  auto emit = [&](Sink& sink) {
    // The three counters for "x" are spread among other emits and add up to 1 + 4 + 8 = 13. The
    // gauge takes the later 20 over 10, and the two summaries become count 7 with sum 70.
    EXPECT_FALSE(sink.Emit(counter, ValueType::kCounter, 1, {&x, 1}));
    EXPECT_FALSE(sink.Emit(gauge, ValueType::kGauge, 10, {&x, 1}));
    EXPECT_FALSE(sink.Emit(counter, ValueType::kCounter, 2, {&y, 1}));
    EXPECT_FALSE(sink.Emit(counter, ValueType::kCounter, 4, {&x, 1}));
    EXPECT_FALSE(sink.Emit(gauge, ValueType::kGauge, 20, {&x, 1}));
    EXPECT_FALSE(sink.Emit(counter, ValueType::kCounter, 8, {&x, 1}));
    EXPECT_FALSE(sink.EmitSummary(summary, 3, 30, {&x, 1}));
    EXPECT_FALSE(sink.EmitSummary(summary, 4, 40, {&x, 1}));
    const Bucket a[] = {{1, 2}, {4, 5}};  // 2 at or below 1, 3 more up to 4
    // Taken bucket by bucket, this holds 1 up to 2, 5 more up to 4 and 1 more up to 8. Together
    // with `a`, that makes 2 at bound 1, 3 at bound 2, 3 + 3 + 5 = 11 at bound 4 and 12 at bound
    // 8.
    const Bucket b[] = {{2, 1}, {4, 6}, {8, 7}};
    for (const Desc* d : {&hist, &histSum}) {
      EXPECT_FALSE(sink.EmitHistogram(*d, 5, -1, a, {&x, 1}));
      EXPECT_FALSE(sink.EmitHistogram(*d, 7, -1, b, {&x, 1}));
    }
  };
  std::vector<std::vector<MergedSeries>> told;
  // A collector that also overrides Gathered, to see what the registry passes back after a
  // collection. It holds a reference to the outer `told`, which therefore has to outlive it.
  class Telling : public Collector {
   public:
    Telling(std::function<void(Sink&)> collect, std::vector<std::vector<MergedSeries>>& told)
        : collect_(std::move(collect)), told_(told) {}
    void Describe(const DescSink&) const override {}
    void Collect(Sink& sink) override { collect_(sink); }
    // Stores a copy of the merged list, one entry per call, so the size of `told` also counts how
    // often the registry called back.
    void Gathered(const Gathering& g) override { told_.push_back(g.merged); }

   private:
    std::function<void(Sink&)> collect_;
    std::vector<std::vector<MergedSeries>>& told_;
  } collector(emit, told);
  Registry r;
  ASSERT_FALSE(r.Register(collector));
  Gathering g = r.Gather();
  ASSERT_FALSE(g.err) << g.err.message();
  EXPECT_THAT(Series(g), ::testing::ElementsAre("c{key=x} 13", "c{key=y} 2", "g{key=x} 20",
                                                "h{key=x} -1", "hs{key=x} -2", "s{key=x} 70"));
  const Family& h = g.families[2];
  ASSERT_EQ(h.name, "h");
  const Sample& merged = g.Samples(h)[0];
  EXPECT_EQ(merged.count, 12u);
  std::vector<std::pair<double, uint64_t>> buckets;
  for (const Bucket& b : g.Buckets(merged)) buckets.emplace_back(b.upperBound, b.cumulativeCount);
  EXPECT_THAT(buckets, ::testing::ElementsAre(std::pair(1.0, 2u), std::pair(2.0, 3u),
                                              std::pair(4.0, 11u), std::pair(8.0, 12u)));
  EXPECT_EQ(g.Samples(g.families[4])[0].count, 7u);
  // What was merged, once per family, with the first label set; and the collector was told.
  std::vector<std::string> report;
  // The third field counts the samples merged away, not those emitted: three "x" counters give 2.
  // No part was set here, so the second field is empty and two spaces stand in a row.
  for (const MergedSeries& m : g.merged) {
    report.push_back(fmt::format("{} {} {} {}", m.family, m.part, m.series, m.example));
  }
  EXPECT_THAT(report, ::testing::ElementsAre("c  2 key=\"x\"", "g  1 key=\"x\"", "h  1 key=\"x\"",
                                             "hs  1 key=\"x\"", "s  1 key=\"x\""));
  EXPECT_EQ(g.merged[1].rule, Alike::kKeepLast);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].size(), 5u);
}

// A fault in one part of a gathering leaves that part out, whenever it shows: as its samples come
// (a family it contradicts, a family another part emits) or once they are sorted (the same series
// twice, which its family does not merge). The other parts and what belongs to none are served,
// and only a fault outside every part fails the gathering.
TEST(RegistryTest, AFaultInAPartLeavesOutThatPartOnly) {
  // The descriptors differ in what goes wrong with them: `aHitsAgain` is emitted with another
  // type, `bHits` gets the same series twice, and `dHits` matches the family of part "a" in name,
  // help and labels but is emitted by another part.
  static const Desc aHits("a_hits", "h", {"key"});
  static const Desc aHitsAgain("a_hits", "h", {"key"});
  static const Desc bHits("b_hits", "h", {"key"});
  static const Desc cHits("c_hits", "h", {"key"});
  static const Desc dHits("a_hits", "h", {"key"});  // part d names a family that part a made
  static const Desc own("own", "o", {});
  std::string_view x = "x", y = "y";
  Gatherer gatherer;
  gatherer.SetPart("a");
  EXPECT_FALSE(gatherer.Emit(aHits, ValueType::kCounter, 1, {&x, 1}));
  gatherer.SetPart("b");
  EXPECT_FALSE(gatherer.Emit(bHits, ValueType::kCounter, 2, {&x, 1}));
  EXPECT_FALSE(gatherer.Emit(bHits, ValueType::kCounter, 3, {&x, 1}));  // found when sorted
  gatherer.SetPart("c");
  EXPECT_FALSE(gatherer.Emit(cHits, ValueType::kCounter, 4, {&x, 1}));
  gatherer.SetPart("a");  // a part again: its samples join what it had
  // The gauge contradicts the counter family that "a" began. That fails part "a" as a whole, so
  // its valid first sample is left out of the result too.
  EXPECT_TRUE(gatherer.Emit(aHitsAgain, ValueType::kGauge, 5, {&y, 1}));
  gatherer.SetPart("d");
  EXPECT_TRUE(gatherer.Emit(dHits, ValueType::kCounter, 6, {&y, 1}));
  gatherer.SetPart(std::nullopt);
  // With no part set, the sample belongs to none of them and is served whichever parts fail.
  EXPECT_FALSE(gatherer.Emit(own, ValueType::kGauge, 7, {}));
  gatherer.SetPart("c");
  EXPECT_FALSE(gatherer.Emit(cHits, ValueType::kCounter, 8, {&y, 1}));

  // Problems of a part can be asked for while samples are still coming in, but only those found so
  // far are known. Part "b" looks fine here and appears among the failed parts only after Finish
  // has sorted the samples.
  EXPECT_EQ(gatherer.PartProblems("a").message(),
            R"(collected metric "a_hits" has type gauge but should have type counter)");
  EXPECT_FALSE(gatherer.PartProblems("b")) << "the same series twice shows once sorted";
  EXPECT_FALSE(gatherer.PartProblems("c"));
  EXPECT_EQ(gatherer.PartProblems("d").message(),
            R"(collected metric "a_hits" is collected by "a" too)");
  EXPECT_FALSE(gatherer.PartProblems("nobody"));
  Gathering g = std::move(gatherer).Finish();
  // Three of the four parts failed, yet the gathering itself has no error: their errors stand in
  // failedParts, each under its part's name.
  EXPECT_FALSE(g.err) << g.err.message();
  EXPECT_THAT(Series(g), ::testing::ElementsAre("c_hits{key=x} 4", "c_hits{key=y} 8", "own{} 7"));
  std::vector<std::string> failed;
  for (const FailedPart& part : g.failedParts)
    failed.push_back(part.part + ": " + part.err.message());
  EXPECT_THAT(failed,
              ::testing::ElementsAre(
                  R"(a: collected metric "a_hits" has type gauge but should have type counter)",
                  R"(b: collected metric "b_hits" {key="x"} was collected before with the same )"
                  "name and label values",
                  R"(d: collected metric "a_hits" is collected by "a" too)"));

  // Outside every part a fault fails the whole gathering, as without parts.
  Gatherer plain;
  plain.SetPart("a");
  EXPECT_FALSE(plain.Emit(aHits, ValueType::kCounter, 1, {&x, 1}));
  plain.SetPart(std::nullopt);
  // The same clash that failed only part "d" above now comes from a sample outside the parts, so
  // it becomes the error of the whole gathering.
  EXPECT_TRUE(plain.Emit(aHitsAgain, ValueType::kCounter, 2, {&y, 1}));
  EXPECT_EQ(std::move(plain).Finish().err.message(),
            R"(collected metric "a_hits" is collected by "a" too)");
}

// A Forget moves the parts' samples down with the rest: what is left out afterwards is still
// exactly the failed part's.
TEST(RegistryTest, APartKeepsItsSamplesThroughAForget) {
  static const Desc first("first", "f", {"key"});
  static const Desc again("again", "a", {"key"});
  static const Desc clash("again", "other help", {"key"});
  std::string_view keys[] = {"1", "2", "3"};
  Gatherer gatherer;
  gatherer.SetPart("a");
  for (std::string_view& key : keys) {
    EXPECT_FALSE(gatherer.Emit(again, ValueType::kGauge, 1, {&key, 1}));
  }
  gatherer.SetPart("b");
  // The gatherer now holds three samples of "a" followed by this one of "b". When the first three
  // are forgotten this one moves to the front, and it must still count as belonging to "b".
  EXPECT_FALSE(gatherer.Emit(first, ValueType::kGauge, 2, {&keys[0], 1}));
  gatherer.SetPart("a");
  gatherer.Forget(again);  // the three samples of "a" before "b"'s go
  EXPECT_FALSE(gatherer.Emit(again, ValueType::kGauge, 3, {&keys[1], 1}));
  gatherer.SetPart("c");
  // Part "c" adds to the family that "b" began, through the same descriptor, and gets no error.
  // When the next emit fails part "c", only this sample has to leave the family, while the one
  // from "b" stays.
  EXPECT_FALSE(gatherer.Emit(first, ValueType::kGauge, 4, {&keys[2], 1}));
  EXPECT_TRUE(gatherer.Emit(clash, ValueType::kGauge, 5, {&keys[2], 1}));
  Gathering g = std::move(gatherer).Finish();
  EXPECT_FALSE(g.err);
  EXPECT_THAT(Series(g), ::testing::ElementsAre("again{key=2} 3", "first{key=1} 2"));
  ASSERT_EQ(g.failedParts.size(), 1u);
  EXPECT_EQ(g.failedParts[0].part, "c");
}

// A collector's start time stays with each counter, histogram and summary it emitted while set,
// through the sort by label values and the compaction of a Forget; it never reaches a gauge, and
// ends with the collector that set it.
TEST(RegistryTest, StartTimesStayWithTheirSamples) {
  using Time = std::chrono::system_clock::time_point;
  // Two start times that are easy to tell apart, 100 and 200 seconds after the clock's epoch.
  const Time first(std::chrono::seconds(100)), second(std::chrono::seconds(200));
  static const Desc hits("hits", "h", {"key"});
  static const Desc temp("temp", "t", {"key"});
  static const Desc lat("lat", "l", {});
  static const Desc stats("stats", "s", {"key"});
  static const Desc redo("redo", "r", {"key"});
  FuncCollector setsThem([&](Sink& s) {
    std::string_view x = "x";
    Bucket b[] = {{1, 1}};
    s.SetCreated(first);
    EXPECT_FALSE(EmitKeyed(s, hits, ValueType::kCounter, 1, "z"));
    EXPECT_FALSE(EmitKeyed(s, temp, ValueType::kGauge, 2, "z"));
    EXPECT_FALSE(EmitKeyed(s, redo, ValueType::kCounter, 3, "old"));
    // Applies to what is emitted from here on. The earlier "z" counter keeps the first time, while
    // "y" and the histogram get the second, even though "y" sorts before "z" within the same
    // family.
    s.SetCreated(second);
    EXPECT_FALSE(EmitKeyed(s, hits, ValueType::kCounter, 4, "y"));
    EXPECT_FALSE(s.EmitHistogram(lat, 1, 5, b, {}));
    s.Forget(redo);  // moves the samples taken after it
    s.SetCreated(first);
    EXPECT_FALSE(EmitKeyed(s, redo, ValueType::kCounter, 6, "new"));
    EXPECT_FALSE(s.EmitSummary(stats, 1, 7, {&x, 1}));
    // Left set: the registry ends it with this collector.
  });
  // Registered after the collector that left a start time set. If that time leaked across, these
  // two samples would carry it instead of none.
  FuncCollector setsNone([&](Sink& s) {
    std::string_view w = "w";
    EXPECT_FALSE(EmitKeyed(s, hits, ValueType::kCounter, 8, "a"));
    EXPECT_FALSE(s.EmitSummary(stats, 1, 9, {&w, 1}));
  });
  Registry registry;
  ASSERT_FALSE(registry.Register(setsThem));
  ASSERT_FALSE(registry.Register(setsNone));
  Gathering g = registry.Gather();
  ASSERT_FALSE(g.err) << g.err.message();

  const std::vector<std::pair<std::string, Sink::Created>> want = {
      {"hits{key=a} 8", std::nullopt}, {"hits{key=y} 4", second},
      {"hits{key=z} 1", first},        {"lat{} 5", second},
      {"redo{key=new} 6", first},      {"stats{key=w} 9", std::nullopt},
      {"stats{key=x} 7", first},       {"temp{key=z} 2", std::nullopt},
  };
  std::vector<std::pair<std::string, Sink::Created>> got;
  std::vector<std::string> series = Series(g);
  // Series walks family by family while the loop below indexes g.samples directly. Equal sizes are
  // needed before the i-th string can be paired with the i-th sample.
  ASSERT_EQ(series.size(), g.samples.size());
  for (size_t i = 0; i < series.size(); ++i) got.emplace_back(series[i], g.Created(g.samples[i]));
  EXPECT_EQ(got, want);
  EXPECT_EQ(g.createdTimes.size(), 2u) << "each distinct start time is kept once";
}

TEST(RegistryTest, RegisterRefusesTheSameCollectorTwiceAndRefusedDescriptors) {
  // Hands the registry a descriptor with an empty name from Describe. Register returns the error
  // itself, so such a collector is turned away before any gathering.
  class Describing : public Collector {
   public:
    void Describe(const DescSink& sink) const override { sink(desc); }
    void Collect(Sink&) override {}
    Desc desc{"", "h", {}};
  } bad;
  FuncCollector c([](Sink&) {});
  Registry r;
  EXPECT_FALSE(r.Register(c));
  errors::Error again = r.Register(c);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.message(), "duplicate metrics collector registration attempted");
  errors::Error refused = r.Register(bad);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.message(), R"("" is not a valid metric name)");
}

TEST(RegistryTest, ConcurrentGatheringsKeepTheirOwnState) {
  Desc d("hits", "h", {"key"});
  // The lambda touches only its own locals and reads the shared descriptor, because several
  // threads may be running it at the same time.
  FuncCollector c([&](Sink& sink) {
    for (int i = 0; i < 500; ++i) {
      EXPECT_FALSE(EmitKeyed(sink, d, ValueType::kGauge, i, "k" + std::to_string(i)));
    }
  });
  Registry r;
  ASSERT_FALSE(r.Register(c));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int n = 0; n < 20; ++n) {
        Gathering g = r.Gather();
        // A gathering counts only if it has no error and exactly 500 samples. Samples leaking in
        // from another thread's gathering would change the size or show up as repeated series.
        // Four threads with 20 rounds each make 80.
        if (!g.err && g.samples.size() == 500) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
}

// Keys that share long prefixes (as commands and stacks do) are ordered by their whole text,
// whether a gathering starts afresh or in the recycled arrays of a larger or smaller one.
TEST(RegistryTest, SortsLongSharedPrefixesTheSameInRecycledGatherings) {
  Desc d("hits", "h", {"key"});
  Desc pair("pair", "p", {"a", "b"});
  // The collector reads `count` and `keys` by reference, so each round can change what the next
  // gathering collects without registering anything again.
  size_t count = 0;
  std::vector<std::string> keys;
  FuncCollector c([&](Sink& sink) {
    for (size_t i = 0; i < count; ++i) {
      EXPECT_FALSE(EmitKeyed(sink, d, ValueType::kGauge, static_cast<double>(i), keys[i]));
      std::string_view labels[] = {"same-first-label-value-for-all", keys[i]};
      EXPECT_FALSE(sink.Emit(pair, ValueType::kGauge, 1, labels));
    }
  });
  Registry r;
  ASSERT_FALSE(r.Register(c));
  // The sizes go up, down and up again, so the recycled arrays are at times too small and at times
  // larger than needed, with leftovers from the round before.
  for (size_t n : {size_t{300}, size_t{2000}, size_t{50}, size_t{700}}) {
    count = n;
    keys.clear();
    for (size_t i = 0; i < n; ++i) {
      // 7919 is prime and divides none of the sizes, so k takes each value from 0 to n - 1 once
      // and no key repeats. With n = 50 the first values are 0, 19, 38 and 7.
      size_t k = (i * 7919) % n;  // scrambled
      // Even numbers end in a newline, which sorts before the digits: "systemd-journald/2" plus
      // newline comes before "systemd-journald/20" plus newline. Ordering by the number or by
      // length would give another result.
      keys.push_back((k % 3 == 0 ? "systemd-journald/worker/" : "systemd-journald/") +
                     std::to_string(k) + (k % 2 ? "" : "\n"));
    }
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    Gathering g = r.Gather();
    ASSERT_FALSE(g.err) << g.err.message();
    ASSERT_EQ(g.families.size(), 2u);
    ASSERT_EQ(g.Samples(g.families[0]).size(), n);
    ASSERT_EQ(g.Samples(g.families[1]).size(), n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(g.LabelValue(g.Samples(g.families[0])[i], 0), sorted[i]);
      // All samples of `pair` share their first label, so this order depends on the comparison
      // going on to the second one.
      EXPECT_EQ(g.LabelValue(g.Samples(g.families[1])[i], 1), sorted[i]);
    }
    r.Recycle(std::move(g));
  }
}

// Maps of tens of thousands of keys are sorted a byte at a time: every length and shared prefix
// must still come out in the order of the text, and a key given twice be found.
TEST(RegistryTest, SortsManyKeysAsTheirTextSorts) {
  Desc d("hits", "h", {"key"});
  Desc pair("pair", "p", {"a", "b"});
  // Some stems begin with others, and they range from nothing to 40 bytes, so keys part at many
  // different depths. One holds bytes above 0x7f, which must sort after ASCII.
  const std::vector<std::string> stems = {"",
                                          "a",
                                          "kworker/u4:2/",
                                          "systemd-journald/worker/",
                                          std::string(40, 'x'),
                                          "caf\xc3\xa9/",
                                          "kworker/u4:2/1",
                                          "zz"};
  std::vector<std::string> keys;
  for (size_t i = 0; i < 30000; ++i) {
    const size_t k = (i * 7919) % 30000;  // scrambled
    // The remainder k % 8 picks the stem and k / 8 gives the number. For k = 10 that is stem 2 and
    // 1 * 37, so the key is "kworker/u4:2/37".
    keys.push_back(stems[k % stems.size()] + std::to_string(k / stems.size() * 37 % 100003));
  }
  // The repeat is collected last, with value 30000, while the original has value 12345. It occurs
  // once in each of the two families, which accounts for the two errors expected below.
  keys.push_back(keys[12345]);  // once more
  FuncCollector c([&](Sink& sink) {
    for (size_t i = 0; i < keys.size(); ++i) {
      (void)EmitKeyed(sink, d, ValueType::kGauge, static_cast<double>(i), keys[i]);
      std::string_view both[] = {"same", keys[i]};
      (void)sink.Emit(pair, ValueType::kGauge, static_cast<double>(i), both);
    }
  });
  Registry r;
  ASSERT_FALSE(r.Register(c));
  std::vector<std::string> want = keys;
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  Gathering g = r.Gather();
  EXPECT_THAT(g.err.message(), HasSubstr("2 errors occurred"));
  ASSERT_EQ(g.families.size(), 2u);
  for (const Family& f : g.families) {
    std::vector<std::string> got;
    // Takes the last label, index 0 for `hits` and 1 for `pair`, which is the one holding the key
    // in both families.
    for (const Sample& s : g.Samples(f)) got.emplace_back(g.LabelValue(s, f.labelNames.size() - 1));
    EXPECT_EQ(got, want) << f.name;
  }
  // Of the key given twice, the first collected stays.
  for (const Sample& s : g.Samples(g.families[0])) {
    if (g.LabelValue(s, 0) == keys[12345]) {
      EXPECT_EQ(s.value, 12345);
    }
  }
}

// Stacks make label values of kilobytes that differ only near their end.
TEST(RegistryTest, SortsValuesThatDifferOnlyAfterKilobytes) {
  Desc d("stacks", "s", {"key"});
  const std::string shared(5000, 'f');
  // The value of 4999 bytes is a prefix of all the others and must come first. The rest share 5000
  // bytes and are told apart by what follows, where a value that ends sorts before one that goes
  // on.
  const std::vector<std::string> keys = {
      shared + "b", shared, shared + "a", shared + "ab", std::string(4999, 'f'), shared + "a"};
  FuncCollector c([&](Sink& sink) {
    double v = 0;
    // Values number the keys from 1, so the two copies of the "a" key carry 3 and 6, and the check
    // at the end can tell which one was kept.
    for (const std::string& key : keys) {
      EXPECT_FALSE(EmitKeyed(sink, d, ValueType::kGauge, ++v, key));
    }
  });
  Registry r;
  ASSERT_FALSE(r.Register(c));
  Gathering g = r.Gather();
  EXPECT_THAT(g.err.message(), HasSubstr("was collected before with the same name and label"));
  ASSERT_EQ(g.samples.size(), 5u);
  std::vector<std::string> want = {std::string(4999, 'f'), shared, shared + "a", shared + "ab",
                                   shared + "b"};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(g.LabelValue(g.samples[i], 0), want[i]) << i;
  }
  EXPECT_EQ(g.samples[2].value, 3) << "of two equal series the first collected stays";
}

TEST(RegistryTest, ReportsTheSameSeriesTwiceInARecycledGathering) {
  Desc d("hits", "h", {"key"});
  FuncCollector c([&](Sink& sink) {
    for (const char* key : {"a-very-long-shared-prefix-1", "a-very-long-shared-prefix-2",
                            "a-very-long-shared-prefix-1"}) {
      EXPECT_FALSE(EmitKeyed(sink, d, ValueType::kGauge, 1, key));
    }
  });
  Registry r;
  ASSERT_FALSE(r.Register(c));
  // The second round gathers into what the first gave back, including its error and its dropped
  // sample. Two samples and the same message must come out again, with nothing carried over.
  for (int round = 0; round < 2; ++round) {
    Gathering g = r.Gather();
    EXPECT_THAT(g.err.message(), HasSubstr("was collected before with the same name and label"));
    EXPECT_EQ(g.samples.size(), 2u);
    r.Recycle(std::move(g));
  }
}

TEST(RegistryTest, GatheringsThatOverlapShareOneCollection) {
  // The collection runs until the test lets it end, and counts how often it ran.
  std::mutex mu;
  std::condition_variable changed;
  int collections = 0;
  bool release = false;
  const Desc d("c", "h", {});
  // Announces that it has started and then blocks until `release` is set. The wait gives up the
  // mutex, so the test can read the counter meanwhile. `release` stays true, so the later
  // collections pass straight through. The emitted value is the number of the collection.
  FuncCollector collector([&](Sink& sink) {
    std::unique_lock lock(mu);
    int n = ++collections;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    (void)sink.Emit(d, ValueType::kGauge, n, {});
  });
  Registry reg;
  ASSERT_FALSE(reg.Register(collector));

  constexpr int kCallers = 6;
  // Sized before any thread starts, so each caller writes only its own element and the vector
  // never reallocates under them.
  std::vector<Registry::SharedGathering> got(kCallers);
  std::vector<std::thread> callers;
  callers.emplace_back([&] { got[0] = reg.GatherShared(); });
  {
    std::unique_lock lock(mu);
    // Starting the other callers only after the first collection is known to be running makes
    // got[0] the one that began it, which the check on `joined` relies on.
    changed.wait(lock, [&] { return collections == 1; });
  }
  // These come while the first collection runs: they wait for it.
  for (int i = 1; i < kCallers; ++i) callers.emplace_back([&, i] { got[i] = reg.GatherShared(); });
  // Nothing signals that the other callers have arrived, so the pause gives them time to reach
  // GatherShared before the collection is allowed to end.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::scoped_lock lock(mu);
    // Set under the mutex that the collector waits with, so the change cannot slip in between its
    // check of `release` and its going to sleep.
    release = true;
  }
  changed.notify_all();
  for (std::thread& t : callers) t.join();

  EXPECT_EQ(collections, 1);
  EXPECT_FALSE(got[0].joined);
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_NE(got[i].gathering, nullptr);
    // Equal pointers show that all callers hold the very same gathering, not separate ones with
    // equal content.
    EXPECT_EQ(got[i].gathering, got[0].gathering);
    EXPECT_EQ(Series(*got[i].gathering), (std::vector<std::string>{"c{} 1"}));
  }
  // Later gatherings are fresh collections, each its own.
  got.clear();
  // These calls follow one another without overlap, so neither joins the other although both
  // results are held at the same time. The values 2 and 3 show that each ran its own collection.
  Registry::SharedGathering second = reg.GatherShared();
  Registry::SharedGathering third = reg.GatherShared();
  EXPECT_FALSE(second.joined);
  EXPECT_FALSE(third.joined);
  EXPECT_EQ(Series(*second.gathering), (std::vector<std::string>{"c{} 2"}));
  EXPECT_EQ(Series(*third.gathering), (std::vector<std::string>{"c{} 3"}));
  EXPECT_EQ(collections, 3);
}

TEST(RegistryTest, TheSinkCarriesTheGatheringsDeadline) {
  std::vector<Sink::Deadline> seen;
  // Copies the deadline as the collector sees it during the collection, one entry per gathering.
  FuncCollector collector([&](Sink& sink) { seen.push_back(sink.GatherDeadline()); });
  Registry reg;
  ASSERT_FALSE(reg.Register(collector));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(9);
  (void)reg.Gather();
  (void)reg.Gather(deadline);
  (void)reg.GatherShared(deadline);
  // Without an argument the sink reports no deadline. The other two calls, one plain and one
  // shared, must pass on exactly the time point given.
  EXPECT_EQ(seen, (std::vector<Sink::Deadline>{std::nullopt, deadline, deadline}));
}

}  // namespace
}  // namespace kestrix::prom
