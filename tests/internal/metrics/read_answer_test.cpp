// Collections fed line by line through ReadAnswer: where a dump begins and ends (the marks of
// each bpftrace version, the defined variables all seen), a variable printed twice, the bound on
// the whole answer, and what the collector serves of lines that bpftrace prints in forms of its
// own (integer strings, empty values, bytes that are not UTF-8, histograms whose buckets come and
// go, the forms a variable read from the script may take).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/metric_settings.hpp"
#include "dump_ends.hpp"
#include "internal/metrics/bpftrace.hpp"
#include "pkg/prom/gatherer.hpp"
#include "pkg/prom/text_encoder.hpp"
#include "pkg/utf8/utf8.hpp"
#include "support/log_capture.hpp"

namespace kestrix::metrics {
namespace {

using logger::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::chrono::milliseconds kAnswerLineWait{100};

// A "map" line with one scalar.
std::string Scalar(const std::string& name, int value) {
  return R"({"type": "map", "data": {"@)" + name + R"(": )" + std::to_string(value) + "}}";
}

// A "hist" line of one histogram: bounds with their (not cumulative) counts.
std::string Hist(const std::string& name, const std::vector<std::pair<int, int>>& buckets) {
  std::string line = R"({"type": "hist", "data": {"@)" + name + R"(": [)";
  for (size_t i = 0; i < buckets.size(); ++i) {
    if (i > 0) line += ", ";
    line += R"({"min": 0, "max": )" + std::to_string(buckets[i].first) + R"(, "count": )" +
            std::to_string(buckets[i].second) + "}";
  }
  return line + "]}}";
}

class ReadAnswer : public ::testing::Test {
 protected:
  void Define(const std::string& defs, const bpftrace::DumpMarks& marks = {},
              std::string_view script = {}) {
    ASSERT_FALSE(kestrix_.UseDefinitions("/opt/s.bt", defs, marks, script));
    log_.Clear();
  }

  // One collection over `lines`; after the last one, the wait for a line times out. Returns
  // the exposition and leaves in `read_` how many lines the collection took, in `complete_`
  // whether it read the whole dump, and in `waits_` the waits it asked for. `deadline` is the
  // gathering's, as a scraper's timeout sets it.
  std::string Answer(const std::vector<std::string>& lines, prom::Sink::Deadline deadline = {}) {
    size_t next = 0;
    read_ = 0;
    waits_.clear();
    prom::Gatherer gatherer({}, deadline);
    complete_ = kestrix_
                    .ReadAnswer(gatherer,
                                [&](std::chrono::milliseconds wait) -> bpftrace::LineRead {
                                  waits_.push_back(wait);
                                  if (next == lines.size()) {
                                    return {bpftrace::LineRead::kTimedOut, {}, 0};
                                  }
                                  ++read_;
                                  return {bpftrace::LineRead::kLine, lines[next++], 0};
                                })
                    .complete;
    prom::Gathering g = std::move(gatherer).Finish();
    EXPECT_EQ(g.err.message(), "");
    // As the set of scripts tells its collectors.
    for (const prom::MergedSeries& merged : g.merged) kestrix_.NoteMerged(merged);
    std::string text;
    prom::EncodeText(g, prom::EscapingScheme::kAllowUtf8, text);
    return text;
  }

  testing::LogCapture log_;
  Kestrix kestrix_{kAnswerLineWait};
  size_t read_ = 0;
  bool complete_ = false;
  std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(ReadAnswer, TheLineWaitBoundsTheWholeAnswer) {
  Define("a,b");
  // Each wait is what is left of one line wait for the whole answer.
  Answer({Scalar("a", 1), Scalar("b", 2)});
  ASSERT_EQ(waits_.size(), 2u);
  EXPECT_LE(waits_[0], kAnswerLineWait);
  EXPECT_LE(waits_[1], waits_[0]);
  EXPECT_TRUE(complete_);

  // A source that never stops giving lines of no use (a script that prints all the time, and a
  // dump that never ends) does not keep the collection: it ends at the line wait, with what it
  // has.
  Define("a,b", kMarker);
  const std::string other = Scalar("x", 1);
  bpftrace::LineRead line{bpftrace::LineRead::kLine, other, 0};
  prom::Gatherer gatherer;
  size_t given = 0;
  Kestrix::CollectionOutcome outcome =
      kestrix_.ReadAnswer(gatherer, [&](std::chrono::milliseconds wait) -> bpftrace::LineRead {
        if (wait.count() == 0) return {bpftrace::LineRead::kTimedOut, {}, 0};
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return ++given == 1 ? bpftrace::LineRead{bpftrace::LineRead::kLine, kBeginLine, 0} : line;
      });
  EXPECT_FALSE(outcome.complete);
  EXPECT_THAT(log_.At(Level::kWarning),
              ElementsAre("Timed out after 0.1s waiting for bpftrace output; variables not "
                          "seen: @a, @b"));
}

TEST_F(ReadAnswer, TheScrapersDeadlineShortensTheWait) {
  Define("a,b");
  // Far off: the line wait holds.
  Answer({Scalar("a", 1), Scalar("b", 2)},
         std::chrono::steady_clock::now() + std::chrono::hours(1));
  EXPECT_LE(waits_[0], kAnswerLineWait);
  EXPECT_GT(waits_[0], std::chrono::milliseconds(0));
  EXPECT_THAT(log_.At(Level::kWarning), IsEmpty());
  // Passed already: no wait at all, what there is, and the log says what was missing.
  std::string text = Answer({Scalar("a", 1)}, std::chrono::steady_clock::now());
  EXPECT_THAT(text, HasSubstr("bpftrace_s_a 1\n"));
  ASSERT_EQ(waits_.size(), 2u);
  EXPECT_EQ(waits_[1], std::chrono::milliseconds(0));
  EXPECT_THAT(log_.At(Level::kWarning),
              ElementsAre("The scrape's timeout came while waiting for bpftrace output; "
                          "variables not seen: @b"));
}

TEST_F(ReadAnswer, WithoutEndMarksEndsWhenEveryVariableWasSeen) {
  Define("a,b");
  std::string text = Answer({Scalar("a", 1), Scalar("b", 2), Scalar("c", 3)});
  EXPECT_EQ(read_, 2u);
  EXPECT_THAT(text, HasSubstr("bpftrace_s_a 1\n"));
  EXPECT_THAT(text, HasSubstr("bpftrace_s_b 2\n"));
  EXPECT_THAT(log_.At(Level::kWarning), IsEmpty());
}

// bpftrace 0.22 and later: the dump lies between kestrix's two marks.
TEST_F(ReadAnswer, TheMarksOfNewVersionsTellTheDumpFromTheScriptsOwnPrints) {
  Define("a,b,c", kMarker);
  std::string text = Answer({
      Scalar("a", 7),  // the script's own print(@a) before the dump: not an answer
      kMarkerLine,     // the end of a dump an earlier collection gave up on
      kBeginLine,
      Scalar("a", 1),
      R"({"type": "printf", "data": "hello\n"})",
      Scalar("b", 2),
      kMarkerLine,
      Scalar("c", 3),
  });
  EXPECT_EQ(read_, 7u);
  EXPECT_TRUE(complete_);
  EXPECT_THAT(text, HasSubstr("bpftrace_s_a 1\n"));
  EXPECT_THAT(text, HasSubstr("bpftrace_s_b 2\n"));
  // No wait for @c, a map still empty that bpftrace does not print, and no warning; the marks
  // are not printf output to log.
  EXPECT_THAT(text, Not(HasSubstr("bpftrace_s_c")));
  EXPECT_THAT(log_.At(Level::kWarning), IsEmpty());
  EXPECT_THAT(log_.At(Level::kInfo), ElementsAre(R"(bpftrace output: "hello\n")"));
}

// bpftrace 0.17 to 0.21: the dump ends with the last scalar, which is there from the first dump.
TEST_F(ReadAnswer, TheLastScalarEndsEveryDumpOfOldVersions) {
  Define("a,b", kLastScalar);
  // The script's own print(@a) comes before the dump, whose @a is the one served.
  std::string text = Answer({Scalar("a", 5), Scalar("a", 1), Scalar("b", 2), kLastScalarLine});
  EXPECT_EQ(read_, 4u);
  EXPECT_TRUE(complete_);
  EXPECT_THAT(text, HasSubstr("bpftrace_s_a 1\n"));
  EXPECT_THAT(text, Not(HasSubstr("bpftrace_s_a 5")));
  // A dump of maps that are all still empty holds only the scalar: no wait, nothing served.
  text = Answer({kLastScalarLine, Scalar("a", 9)});
  EXPECT_EQ(read_, 1u);
  EXPECT_TRUE(complete_);
  EXPECT_THAT(text, Not(HasSubstr("bpftrace_s_a")));
  EXPECT_THAT(log_.At(Level::kWarning), IsEmpty());
}

TEST_F(ReadAnswer, AVariablePrintedTwiceIsServedOnceWithItsLastValue) {
  Define("a:counter,m:countermap,h:hist,s", kMarker);
  std::string text = Answer({
      kBeginLine,
      R"({"type": "map", "data": {"@a": 1, "@m": {"x": 1, "y": 2}}})",
      Hist("h", {{1, 1}}),
      R"({"type": "map", "data": {"@a": 2, "@m": {"x": 3}}})",
      Hist("h", {{1, 2}, {2, 1}}),
      Scalar("s", 4),
      kMarkerLine,
  });
  EXPECT_TRUE(complete_);
  EXPECT_THAT(text, HasSubstr("bpftrace_s_a 2\n"));
  EXPECT_THAT(text, HasSubstr("bpftrace_s_m{key=\"x\"} 3\n"));
  EXPECT_THAT(text, Not(HasSubstr("key=\"y\"")));
  EXPECT_THAT(text, HasSubstr("bpftrace_s_h_count 3\n"));
  EXPECT_THAT(text, HasSubstr("bpftrace_s_s 4\n"));
}

TEST_F(ReadAnswer, LastScalarIsNeverServed) {
  Define("a,zz_end", kLastScalar);
  std::string text =
      Answer({R"({"type": "map", "data": {"@a": 1, "@zz_end": 1, "@b": 2}})", Scalar("a", 9)});
  EXPECT_EQ(read_, 1u);
  EXPECT_THAT(text, HasSubstr("bpftrace_s_a 1\n"));
  EXPECT_THAT(text, Not(HasSubstr("zz_end")));
  EXPECT_THAT(log_.At(Level::kWarning), IsEmpty());
}

TEST_F(ReadAnswer, EndMarksKeepTheWaitForAStuckBpftrace) {
  for (const bpftrace::DumpMarks& marks : {kMarker, kLastScalar}) {
    Define("a,b", marks);
    Answer({kBeginLine, Scalar("a", 1)});
    EXPECT_FALSE(complete_);
    EXPECT_THAT(log_.At(Level::kWarning),
                ElementsAre("Timed out after 0.1s waiting for bpftrace output; variables not "
                            "seen: @b"));
  }
}

// bpftrace 0.17 to 0.21 give up a dump at a map the script changes while it is printed: nothing
// more comes, not even the end. An answer quiet that long is asked for once more, and read whole.
TEST(AskAgain, AnAnswerQuietBeforeItsEndIsAskedForOnceMore) {
  struct Case {
    const char* what;
    bpftrace::DumpMarks marks;
    std::vector<std::string> first;   // what the dump gives before it goes quiet
    std::vector<std::string> second;  // what asking again brings
    bool complete;
  };
  const Case cases[] = {
      {"old versions: the dump given up after @a",
       kLastScalar,
       {Scalar("a", 1)},
       {Scalar("a", 2), Scalar("b", 3), kLastScalarLine},
       true},
      {"old versions: the dump given up at its first map",
       kLastScalar,
       {},
       {Scalar("a", 2), Scalar("b", 3), kLastScalarLine},
       true},
      {"new versions",
       kMarker,
       {kBeginLine, Scalar("a", 1)},
       {kBeginLine, Scalar("a", 2), Scalar("b", 3), kMarkerLine},
       true},
      {"quiet once more: asked only once", kLastScalar, {Scalar("a", 1)}, {Scalar("a", 2)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture log;
    Kestrix kestrix(std::chrono::milliseconds(400), std::chrono::milliseconds(30));
    ASSERT_FALSE(kestrix.UseDefinitions("/opt/s.bt", "a,b", c.marks));
    std::vector<std::string> lines = c.first;
    size_t next = 0;
    int asked = 0;
    prom::Gatherer gatherer;
    Kestrix::CollectionOutcome outcome =
        kestrix.ReadAnswer(gatherer,
                           [&](std::chrono::milliseconds wait) -> bpftrace::LineRead {
                             if (next == lines.size()) {
                               std::this_thread::sleep_for(wait);
                               return {bpftrace::LineRead::kTimedOut, {}, 0};
                             }
                             return {bpftrace::LineRead::kLine, lines[next++], 0};
                           },
                           {.ask =
                                [&] {
                                  ++asked;
                                  lines.insert(lines.end(), c.second.begin(), c.second.end());
                                },
                            .bytesRead = [&] { return uint64_t{next}; }});
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(outcome.complete, c.complete);
    prom::Gathering g = std::move(gatherer).Finish();
    EXPECT_EQ(g.err.message(), "");
    std::string text;
    prom::EncodeText(g, prom::EscapingScheme::kAllowUtf8, text);
    EXPECT_THAT(text, HasSubstr("bpftrace_s_a 2\n"));
    EXPECT_THAT(text, Not(HasSubstr("bpftrace_s_a 1\n")));
    EXPECT_EQ(text.find("bpftrace_s_b 3\n") != std::string::npos, c.complete);
    EXPECT_THAT(log.At(Level::kWarning),
                ::testing::Contains(HasSubstr("asking for the dump again")));
  }
}

TEST(AskAgain, ALongLineStillComingInIsNoSilence) {
  // Bytes keep coming for a while without a whole line: nobody is asked again.
  testing::LogCapture log;
  Kestrix kestrix(std::chrono::milliseconds(1000), std::chrono::milliseconds(20));
  ASSERT_FALSE(kestrix.UseDefinitions("/opt/s.bt", "a", kLastScalar));
  uint64_t bytes = 0;
  int waited = 0;
  int asked = 0;
  prom::Gatherer gatherer;
  const std::vector<std::string> lines = {Scalar("a", 7), kLastScalarLine};
  size_t next = 0;
  Kestrix::CollectionOutcome outcome =
      kestrix.ReadAnswer(gatherer,
                         [&](std::chrono::milliseconds wait) -> bpftrace::LineRead {
                           if (waited < 10) {
                             ++waited;
                             bytes += 4096;  // a piece of the line
                             std::this_thread::sleep_for(wait);
                             return {bpftrace::LineRead::kTimedOut, {}, 0};
                           }
                           return {bpftrace::LineRead::kLine, lines[next++], 0};
                         },
                         {.ask = [&] { ++asked; }, .bytesRead = [&] { return bytes; }});
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(outcome.complete);
  EXPECT_THAT(log.At(Level::kWarning), IsEmpty());
}

TEST_F(ReadAnswer, WhatTheScriptPrintsAndReportsIsLogged) {
  Define("a", kMarker);
  Answer({
      R"({"type": "time", "data": "15:52:01\n"})",
      R"({"type": "errorf", "msg": "bad 1", "filename": "s.bt", "line": 9, "col": 19})",
      kBeginLine,
      R"({"type": "helper_error", "msg": "Map full; can't update element", "line": 2})",
      R"({"type": "runtime_error", "msg": "division by zero"})",
      R"({"type": "mystery", "data": 1})",
      kMarkerLine,
  });
  EXPECT_TRUE(complete_);
  EXPECT_THAT(log_.At(Level::kInfo), ElementsAre(R"(bpftrace output: "15:52:01\n")"));
  EXPECT_THAT(log_.At(Level::kWarning),
              ElementsAre("bpftrace script s, line 9: bad 1",
                          "bpftrace script s, line 2: Map full; can't update element",
                          "bpftrace script s: division by zero", "Unknown output type: mystery"));
}

TEST_F(ReadAnswer, IntegersAsStringsAndEmptyValues) {
  Define("big,neg,h:hist,hm:histmap,m:map");
  std::string text = Answer({
      R"({"type": "map", "data": {"@big": "18446744073709551615", )"
      R"("@neg": "-9223372036854775808"}})",
      R"({"type": "hist", "data": {"@h": [{"min": 0, "max": 1, "count": "3"}], "@hm": {}}})",
      R"({"type": "map", "data": {"@m": {}}})",
  });
  EXPECT_THAT(text, HasSubstr("bpftrace_s_big 1.8446744073709552e+19\n"));
  EXPECT_THAT(text, HasSubstr("bpftrace_s_neg -9.223372036854776e+18\n"));
  EXPECT_THAT(text, HasSubstr("bpftrace_s_h_bucket{le=\"1\"} 3\n"));
  // An empty keyed map has no series at all.
  EXPECT_THAT(text, Not(HasSubstr("bpftrace_s_hm")));
  EXPECT_THAT(text, Not(HasSubstr("bpftrace_s_m")));
  EXPECT_THAT(log_.At(Level::kWarning), IsEmpty());
}

TEST_F(ReadAnswer, EveryBucketAHistogramHasShownStays) {
  Define("h:hist,hm:histmap", kLastScalar);
  Answer({Hist("h", {{1, 1}, {3, 2}}),
          R"({"type": "hist", "data": {"@hm": {"a": [{"min": 4, "max": 7, "count": 1}]}}})",
          kLastScalarLine});
  // bpftrace prints a histogram's buckets from its first non-empty one to its last: the bounds
  // shown before are served with the values at or below them.
  std::string text =
      Answer({Hist("h", {{3, 5}, {7, 1}}),
              R"({"type": "hist", "data": {"@hm": {"a": [{"min": 0, "max": 0, "count": 2}], )"
              R"("b": [{"min": 8, "max": 15, "count": 1}]}}})",
              kLastScalarLine});
  EXPECT_THAT(text, HasSubstr("bpftrace_s_h_bucket{le=\"1\"} 0\n"
                              "bpftrace_s_h_bucket{le=\"3\"} 5\n"
                              "bpftrace_s_h_bucket{le=\"7\"} 6\n"
                              "bpftrace_s_h_bucket{le=\"+Inf\"} 6\n"));
  // Of a keyed map, every key gets every bound the map has shown (a bound first shown by a key
  // later in the dump, from the next scrape on).
  EXPECT_THAT(text, HasSubstr("bpftrace_s_hm_bucket{key=\"a\",le=\"0\"} 2\n"
                              "bpftrace_s_hm_bucket{key=\"a\",le=\"7\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("bpftrace_s_hm_bucket{key=\"b\",le=\"0\"} 0\n"
                              "bpftrace_s_hm_bucket{key=\"b\",le=\"7\"} 0\n"
                              "bpftrace_s_hm_bucket{key=\"b\",le=\"15\"} 1\n"));
  text = Answer({R"({"type": "hist", "data": {"@hm": {"a": [{"min": 4, "max": 7, "count": 3}]}}})",
                 kLastScalarLine});
  EXPECT_THAT(text, HasSubstr("bpftrace_s_hm_bucket{key=\"a\",le=\"0\"} 0\n"
                              "bpftrace_s_hm_bucket{key=\"a\",le=\"7\"} 3\n"
                              "bpftrace_s_hm_bucket{key=\"a\",le=\"15\"} 3\n"));
}

TEST_F(ReadAnswer, TheBucketAboveAnLhistsRangeCountsInTheTotalOnly) {
  Define("l:hist");
  std::string text = Answer({R"({"type": "hist", "data": {"@l": [{"max": -1, "count": 1}, )"
                             R"({"min": 0, "max": 49, "count": 2}, {"min": 400, "count": 4}]}})"});
  EXPECT_THAT(text, HasSubstr("bpftrace_s_l_bucket{le=\"-1\"} 1\n"
                              "bpftrace_s_l_bucket{le=\"49\"} 3\n"
                              "bpftrace_s_l_bucket{le=\"+Inf\"} 7\n"));
  EXPECT_THAT(text, Not(HasSubstr("le=\"0\"")));
}

TEST_F(ReadAnswer, StatsAreSummariesOfCountAndTotal) {
  Define("s:stats,sm:statsmap");
  std::string text = Answer(
      {R"({"type": "stats", "data": {"@s": {"count": 4, "average": 3, "total": 12}}})",
       R"({"type": "stats", "data": {"@sm": {"sh": {"count": 2, "average": 1, "total": 3}}}})"});
  EXPECT_THAT(text, HasSubstr("# TYPE bpftrace_s_s summary\nbpftrace_s_s_sum 12\n"
                              "bpftrace_s_s_count 4\n"));
  EXPECT_THAT(text,
              HasSubstr("bpftrace_s_sm_sum{key=\"sh\"} 3\nbpftrace_s_sm_count{key=\"sh\"} 2\n"));
}

// With "auto", the script's variables are served with the kinds its code suggests, and the form
// bpftrace prints wins over the suggestion.
TEST_F(ReadAnswer, VariablesReadFromTheScript) {
  Define("auto", kMarker,
         "k:f { @[comm] = count(); @c = count(); @h = hist(1); @st = stats(2); @av = avg(3); "
         "@on = 1; @start[tid] = nsecs; delete(@start[tid]); @name[pid] = comm; @x = 1; }\n"
         "interval:s:1 { print(@); clear(@); }");
  std::string first = Answer({
      kBeginLine,
      R"({"type": "map", "data": {"@": {"sh": 3}}})",
      Scalar("c", 7),
      Hist("h", {{1, 2}}),
      R"({"type": "stats", "data": {"@st": {"count": 2, "average": 3, "total": 6}}})",
      R"({"type": "stats", "data": {"@av": 5}})",
      R"({"type": "map", "data": {"@on": true}})",
      // Left out, whatever bpftrace prints.
      R"({"type": "map", "data": {"@start": {"12": 99}, "@name": {"12": "sh"}}})",
      // Printed in another form than the script suggested: the form wins.
      Hist("x", {{4, 1}}),
      kMarkerLine,
  });
  EXPECT_THAT(first, HasSubstr("# TYPE bpftrace_s gauge\nbpftrace_s{key=\"sh\"} 3\n"));
  EXPECT_THAT(first, HasSubstr("# TYPE bpftrace_s_c counter\nbpftrace_s_c 7\n"));
  EXPECT_THAT(first, HasSubstr("bpftrace_s_h_bucket{le=\"1\"} 2\n"));
  EXPECT_THAT(first, HasSubstr("bpftrace_s_st_sum 6\nbpftrace_s_st_count 2\n"));
  EXPECT_THAT(first, HasSubstr("bpftrace_s_av 5\n"));
  EXPECT_THAT(first, HasSubstr("bpftrace_s_on 1\n"));
  EXPECT_THAT(first, HasSubstr("# TYPE bpftrace_s_x histogram\n"));
  EXPECT_THAT(first, Not(HasSubstr("bpftrace_s_start")));
  EXPECT_THAT(first, Not(HasSubstr("bpftrace_s_name")));
  EXPECT_THAT(log_.At(Level::kWarning), IsEmpty());

  // A form nothing serves costs that variable alone, with one warning for the run.
  for (int collection = 0; collection < 2; ++collection) {
    std::string text =
        Answer({kBeginLine, R"({"type": "map", "data": {"@on": {"a": 1, "b": "x"}}})",
                Scalar("c", 8), kMarkerLine});
    EXPECT_THAT(text, HasSubstr("bpftrace_s_c 8\n"));
    EXPECT_THAT(text, Not(HasSubstr("bpftrace_s_on")));
  }
  EXPECT_THAT(log_.At(Level::kWarning),
              ElementsAre("bpftrace printed @on as a record, which kestrix cannot serve: it is "
                          "left out"));
}

// The configuration's settings of single maps: a tuple key split into its labels, numbers
// decoded into names, and a bound on series.
class KeySettings : public ReadAnswer {
 protected:
  void Configure(const char* script, const char* yaml, const char* defs = "") {
    errors::Result<std::vector<config::MetricSetting>> settings =
        config::DecodeMetricSettings(config::ParseConfigFile("/etc/k.yaml", yaml));
    ASSERT_TRUE(settings.ok()) << settings.error().message();
    settings_ = std::move(settings).value();
    ASSERT_FALSE(kestrix_.UseDefinitions("/opt/s.bt", defs, kLastScalar, script, settings_));
    log_.Clear();
  }
  std::vector<config::MetricSetting> settings_;
};

TEST_F(KeySettings, ATupleKeySplitsIntoItsLabelsAndNumbersDecodeIntoNames) {
  Configure("t:f { @opens[comm, pid] = count(); @errs[args->ret, args->sig, args->id] = count(); }",
            "metrics:\n"
            "  - variable: opens\n    labels: [comm, pid]\n"
            "  - variable: errs\n    labels: [error, signal, syscall]\n"
            "    decode: {error: errno, signal: signal, syscall: syscall}\n");
  std::string text = Answer({
      R"({"type": "map", "data": {"@opens": {"sleep,23910": 2, "a,b,c,7": 3, "x,y": 1}}})",
      R"({"type": "map", "data": {"@errs": {"-2,9,257": 4, "99999,0,-1": 5}}})",
      kLastScalarLine,
  });
  EXPECT_THAT(text, HasSubstr("bpftrace_s_opens{comm=\"sleep\",pid=\"23910\"} 2\n"));
  // A command with commas: the number after it settles where it ends.
  EXPECT_THAT(text, HasSubstr("bpftrace_s_opens{comm=\"a,b,c\",pid=\"7\"} 3\n"));
  // A key that cannot be split without guessing is served whole, in the first label.
  EXPECT_THAT(text, HasSubstr("bpftrace_s_opens{comm=\"x,y\",pid=\"\"} 1\n"));
  EXPECT_THAT(log_.At(Level::kWarning),
              ElementsAre("A key of @opens cannot be split into its labels without guessing (its "
                          "text fields hold commas): such keys are served whole in the label "
                          "comm, the others empty; first: x,y"));
  EXPECT_THAT(text, HasSubstr("bpftrace_s_errs{error=\"ENOENT\",signal=\"SIGKILL\","
                              "syscall=\"openat\"} 4\n"));
  // A number that names nothing keeps its number.
  EXPECT_THAT(text, HasSubstr("bpftrace_s_errs{error=\"99999\",signal=\"0\",syscall=\"-1\"} 5\n"));
  std::vector<Kestrix::KeyCounts> keys = kestrix_.Keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].variable, "opens");
  EXPECT_EQ(keys[1].unsplit, 1u);
}

// A successful call's return value is no error: only negative ones are named.
TEST_F(KeySettings, TheErrnoDecoderNamesFailedReturnValuesOnly) {
  Configure("tracepoint:syscalls:sys_exit_openat { @ret[args->ret] = count(); }",
            "metrics:\n  - variable: ret\n    labels: [errno]\n    decode: {errno: errno}\n");
  std::string text = Answer({
      R"({"type": "map", "data": {"@ret": {"2": 1, "-2": 3, "0": 4, "-4096": 5}}})",
      kLastScalarLine,
  });
  EXPECT_THAT(text, HasSubstr("bpftrace_s_ret{errno=\"2\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("bpftrace_s_ret{errno=\"ENOENT\"} 3\n"));
  EXPECT_THAT(text, HasSubstr("bpftrace_s_ret{errno=\"0\"} 4\n"));
  EXPECT_THAT(text, HasSubstr("bpftrace_s_ret{errno=\"-4096\"} 5\n"));
  EXPECT_THAT(log_.At(Level::kWarning), IsEmpty());
}

// Keys that give one label set are served as one series: bpftrace prints distinct keys alike
// (the symbols of two addresses in one function), and repaired text makes two keys one. Counts
// and histograms add up, a gauge serves the value printed last; each map is counted and warned
// of once.
TEST_F(KeySettings, KeysThatGiveOneLabelSetAreMergedIntoOneSeries) {
  Configure("t:f { @sym[ksym(reg(\"ip\"))] = count(); @g[comm] = max(1); @h[comm] = hist(1); }",
            "metrics:\n  - variable: g\n    max_series: 5\n", "auto");
  const std::vector<std::string> dump = {
      R"({"type": "map", "data": {"@sym": {"vsnprintf": 1, "memcpy": 5, "vsnprintf": 2}}})",
      "{\"type\": \"map\", \"data\": {\"@g\": {\"x\xff\": 7, \"x\xfe\": 3}}}",
      "{\"type\": \"hist\", \"data\": {\"@h\": {\"x\xff\": [{\"min\": 0, \"max\": 1, "
      "\"count\": 1}], \"x\xfe\": [{\"min\": 0, \"max\": 1, \"count\": 2}, {\"min\": 2, "
      "\"max\": 3, \"count\": 4}]}}}",
      kLastScalarLine,
  };
  for (int scrape = 1; scrape <= 2; ++scrape) {
    std::string text = Answer(dump);
    EXPECT_THAT(text, HasSubstr("bpftrace_s_sym{key=\"vsnprintf\"} 3\n"));
    EXPECT_THAT(text, HasSubstr("bpftrace_s_sym{key=\"memcpy\"} 5\n"));
    EXPECT_THAT(text, HasSubstr("bpftrace_s_g{key=\"x\xef\xbf\xbd\"} 3\n"));
    EXPECT_THAT(text, HasSubstr("bpftrace_s_h_bucket{key=\"x\xef\xbf\xbd\",le=\"1\"} 3\n"
                                "bpftrace_s_h_bucket{key=\"x\xef\xbf\xbd\",le=\"3\"} 7\n"));
    EXPECT_THAT(text, HasSubstr("bpftrace_s_h_sum{key=\"x\xef\xbf\xbd\"} -1\n"));
    EXPECT_THAT(text, HasSubstr("bpftrace_s_h_count{key=\"x\xef\xbf\xbd\"} 7\n"));
    std::map<std::string, uint64_t> merged;
    for (const Kestrix::KeyCounts& counts : kestrix_.Keys())
      merged[counts.variable] = counts.merged;
    EXPECT_EQ(merged,
              (std::map<std::string, uint64_t>{{"g", scrape}, {"h", scrape}, {"sym", scrape}}));
  }
  std::vector<std::string> warnings = log_.At(Level::kWarning);
  EXPECT_THAT(warnings,
              ::testing::Contains("Keys of @sym give one label set, {key=\"vsnprintf\"}, which a "
                                  "scrape can serve only once: their values are summed into one "
                                  "series"));
  EXPECT_THAT(warnings, ::testing::Contains(
                            "Keys of @g give one label set, {key=\"x\xef\xbf\xbd\"}, which "
                            "a scrape can serve only once: the value printed last is served"));
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& w) { return w.starts_with("Keys of "); }),
            3);
}

// The overflow series' label value is its own: a real key named so (anyone may name a process
// "__overflow__") is served with one more underscore, and so is every key that would become it.
TEST_F(KeySettings, NoRealKeyIsServedAsTheOverflowSeries) {
  Configure("t:f { @c[comm] = count(); }", "metrics:\n  - variable: c\n    max_series: 3\n");
  std::string text = Answer({
      R"({"type": "map", "data": {"@c": {"__overflow__": 1, "___overflow__": 2, "a": 4, )"
      R"("b": 8, "c": 16}}})",
      kLastScalarLine,
  });
  EXPECT_THAT(text, HasSubstr("bpftrace_s_c{key=\"___overflow__\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("bpftrace_s_c{key=\"____overflow__\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("bpftrace_s_c{key=\"a\"} 4\n"));
  EXPECT_THAT(text, HasSubstr("bpftrace_s_c{key=\"__overflow__\"} 24\n"));
  for (const Kestrix::KeyCounts& counts : kestrix_.Keys()) EXPECT_EQ(counts.merged, 0u);
}

TEST_F(KeySettings, BeyondItsBoundAMapSumsWhatAddsUpAndLeavesOutTheRest) {
  Configure("t:f { @c[pid] = count(); @h[pid] = hist(1); @g[pid] = max(1); }",
            "metrics:\n"
            "  - variable: c\n    max_series: 2\n"
            "  - variable: h\n    max_series: 1\n"
            "  - variable: g\n    max_series: 1\n");
  const std::vector<std::string> dump = {
      R"({"type": "map", "data": {"@c": {"1": 10, "2": 20, "3": 30, "4": 40}}})",
      R"({"type": "hist", "data": {"@h": {"1": [{"min": 0, "max": 1, "count": 1}], )"
      R"("2": [{"min": 0, "max": 1, "count": 2}, {"min": 2, "max": 3, "count": 4}], )"
      R"("3": [{"min": 2, "max": 3, "count": 8}]}}})",
      R"({"type": "map", "data": {"@g": {"1": 5, "2": 6}}})",
      kLastScalarLine,
  };
  std::string text = Answer(dump);
  EXPECT_THAT(text, HasSubstr("bpftrace_s_c{key=\"1\"} 10\nbpftrace_s_c{key=\"2\"} 20\n"));
  EXPECT_THAT(text, HasSubstr("bpftrace_s_c{key=\"__overflow__\"} 70\n"));
  // The histograms beyond: their buckets summed bound by bound.
  EXPECT_THAT(text, HasSubstr("bpftrace_s_h_bucket{key=\"__overflow__\",le=\"1\"} 2\n"
                              "bpftrace_s_h_bucket{key=\"__overflow__\",le=\"3\"} 14\n"));
  // A gauge's values do not add up: those beyond are left out.
  EXPECT_THAT(text, HasSubstr("bpftrace_s_g{key=\"1\"} 5\n"));
  EXPECT_THAT(text, Not(HasSubstr("key=\"2\"} 6")));
  EXPECT_THAT(text, Not(HasSubstr("bpftrace_s_g{key=\"__overflow__\"}")));
  // The first keys stay kept: a later dump whose first keys are others serves the same.
  text =
      Answer({R"({"type": "map", "data": {"@c": {"9": 1, "2": 21, "1": 11}}})", kLastScalarLine});
  EXPECT_THAT(text, HasSubstr("bpftrace_s_c{key=\"1\"} 11\nbpftrace_s_c{key=\"2\"} 21\n"
                              "bpftrace_s_c{key=\"__overflow__\"} 1\n"));
  std::vector<Kestrix::KeyCounts> keys = kestrix_.Keys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].variable, "c");
  EXPECT_EQ(keys[0].dropped, 3u);
  EXPECT_EQ(keys[1].dropped, 1u);  // @g
  EXPECT_EQ(keys[2].dropped, 2u);  // @h
  // Once per map.
  EXPECT_EQ(log_.At(Level::kWarning).size(), 3u);
}

TEST_F(ReadAnswer, BytesThatAreNotUtf8CostOnlyThemselves) {
  Define("m:map,n:countermap,a,b");
  std::vector<std::string> lines = {
      "{\"type\": \"map\", \"data\": {\"@m\": {\"caf\xc3\": 1, \"ok\": 2}, \"@a\": 3}}",
      "{\"type\": \"map\", \"data\": {\"@n\": {\"\xff\xfe\": 4}}}",
      Scalar("b", 5),
  };
  for (int collection = 0; collection < 2; ++collection) {
    log_.Clear();
    std::string text = Answer(lines);
    EXPECT_THAT(text, HasSubstr("bpftrace_s_m{key=\"caf\xef\xbf\xbd\"} 1\n"));
    EXPECT_THAT(text, HasSubstr("bpftrace_s_m{key=\"ok\"} 2\n"));
    EXPECT_THAT(text, HasSubstr("bpftrace_s_a 3\n"));
    EXPECT_THAT(text, HasSubstr("bpftrace_s_n{key=\"\xef\xbf\xbd\xef\xbf\xbd\"} 4\n"));
    EXPECT_THAT(text, HasSubstr("bpftrace_s_b 5\n"));
    uint32_t codePoint = 0;
    for (size_t at = 0; at < text.size();) {
      size_t n = utf8::DecodeRune(text, at, codePoint);
      ASSERT_NE(n, 0u) << "the exposition is not valid UTF-8 at " << at;
      at += n;
    }
    // Once per collection, naming the variables concerned.
    EXPECT_THAT(log_.At(Level::kWarning),
                ElementsAre("bpftrace printed text that is not valid UTF-8 in @m, @n: each bad "
                            "sequence is served as U+FFFD, and a key that could not be read is "
                            "left out"));
  }
  log_.Clear();
  Answer({Scalar("m", 1), Scalar("n", 1), Scalar("a", 1), Scalar("b", 1)});
  EXPECT_THAT(log_.At(Level::kWarning), IsEmpty());
}

}  // namespace
}  // namespace kestrix::metrics
