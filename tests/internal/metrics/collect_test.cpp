// Collections of the bpftrace collector against the fake bpftrace, gathered through the metrics
// registry and read back in the text exposition format.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/exporter/registry.hpp"
#include "internal/metrics/bpftrace.hpp"
#include "pkg/prom/registry.hpp"
#include "pkg/prom/text_encoder.hpp"
#include "support/fake_bpftrace.hpp"
#include "support/log_capture.hpp"

namespace kestrix::metrics {
namespace {

using logger::Level;
using std::chrono::milliseconds;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kAttached2 = R"({"type": "attached_probes", "data": {"probes": 2}})";

// The exposition of the series every scrape of the script "s" has: the lost-events counter (no
// events lost) and the probes gauge.
constexpr const char* kProbes =
    "# HELP bpftrace_s_lost_events_total number of events lost by bpftrace\n"
    "# TYPE bpftrace_s_lost_events_total counter\n"
    "bpftrace_s_lost_events_total 0\n"
    "# HELP bpftrace_s_probes_total number of attached probes\n"
    "# TYPE bpftrace_s_probes_total gauge\n"
    "bpftrace_s_probes_total 2\n";

struct Scrape {
  std::string text;   // the exposition
  std::string error;  // the gathering's error text, empty when it succeeded
};

class Collect : public ::testing::Test {
 protected:
  // Starts the collector with `defs` on a fake bpftrace that reports 2 probes and then plays
  // `scenario` (its "@signal" blocks answer the collections' signals).
  void Start(const std::string& defs, const std::string& scenario,
             milliseconds lineWait = kLineWait) {
    scenarioPath_ = dir_.Write("s.bt", std::string(kAttached2) + "\n" + scenario);
    kestrix_ = std::make_unique<Kestrix>(lineWait);
    errors::Error err = kestrix_->Initialize(testing::FakeBpftracePath(), scenarioPath_, defs);
    ASSERT_FALSE(err) << err.message();
    list_.Register(*kestrix_);
    ASSERT_FALSE(prom_.Register(list_));
    log_.Clear();
  }

  Scrape Gather() {
    prom::Gathering g = prom_.Gather();
    Scrape s;
    prom::EncodeText(g, prom::EscapingScheme::kAllowUtf8, s.text);
    s.error = g.err.message();
    return s;
  }

  testing::LogCapture log_;
  testing::StderrCapture plain_;
  testing::TempDir dir_;
  std::string scenarioPath_;
  std::unique_ptr<Kestrix> kestrix_;
  exporter::Registry list_;
  prom::Registry prom_;
};

TEST_F(Collect, NumbersAndCounters) {
  Start("a,b:counter",
        "@signal\n"
        R"({"type": "map", "data": {"@a": 5}})"
        "\n"
        R"({"type": "map", "data": {"@b": 7}})");
  Scrape s = Gather();
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.text,
            "# HELP bpftrace_s_a bpftrace variable @a\n"
            "# TYPE bpftrace_s_a gauge\n"
            "bpftrace_s_a 5\n"
            "# HELP bpftrace_s_b bpftrace variable @b\n"
            "# TYPE bpftrace_s_b counter\n"
            "bpftrace_s_b 7\n" +
                std::string(kProbes));
  EXPECT_THAT(log_.At(Level::kWarning), IsEmpty());
  EXPECT_THAT(log_.At(Level::kError), IsEmpty());
}

// One collection of a dump: the definitions, what bpftrace prints on the collection's signal,
// what the exposition holds, and what the collection logs as errors.
struct DumpCase {
  const char* name;
  const char* defs;
  std::string dump;
  ::testing::Matcher<std::string> text;
  ::testing::Matcher<std::vector<std::string>> errors = IsEmpty();
};

// The case by its name in the reports of a failure.
void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.name; }

class CollectDump : public Collect, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(CollectDump, ServesWhatTheDumpHolds) {
  const DumpCase& c = GetParam();
  Start(c.defs, "@signal\n" + c.dump);
  Scrape s = Gather();
  EXPECT_EQ(s.error, "");
  EXPECT_THAT(s.text, c.text);
  EXPECT_THAT(log_.At(Level::kError), c.errors);
  EXPECT_THAT(log_.At(Level::kWarning), IsEmpty());
}

const DumpCase kDumps[] = {
    {"NumbersOfEveryForm", "a,b,c,d",
     R"({"type": "map", "data": {"@a": null, "@b": -2.5, "@c": 1e300, )"
     R"("@d": 18446744073709551616}})",
     AllOf(HasSubstr("bpftrace_s_a 0\n"),  // null reads as 0
           HasSubstr("bpftrace_s_b -2.5\n"), HasSubstr("bpftrace_s_c 1e+300\n"),
           HasSubstr("bpftrace_s_d 1.8446744073709552e+19\n"))},
    // Keys are unescaped, and escaped again by the exposition.
    {"KeyedMaps", "m:map,cm:countermap",
     R"({"type": "map", "data": {"@m": {"x": 1, "y": 2}}})"
     "\n"
     R"({"type": "map", "data": {"@cm": {"caf\u00e9": 3, "a\"b": 4, "": 5}}})",
     AllOf(HasSubstr("# TYPE bpftrace_s_m gauge\n"
                     "bpftrace_s_m{key=\"x\"} 1\n"
                     "bpftrace_s_m{key=\"y\"} 2\n"),
           HasSubstr("# HELP bpftrace_s_cm bpftrace map @cm\n"
                     "# TYPE bpftrace_s_cm counter\n"),
           HasSubstr("bpftrace_s_cm{key=\"caf\xc3\xa9\"} 3\n"),
           HasSubstr("bpftrace_s_cm{key=\"a\\\"b\"} 4\n"),
           HasSubstr("bpftrace_s_cm{key=\"\"} 5\n"))},
    {"Histogram", "h:hist",
     R"({"type": "hist", "data": {"@h": [{"min": 0, "max": 1, "count": 2}, )"
     R"({"min": 2, "max": 3, "count": 5}, {"min": 4, "max": 7, "count": 0}]}})",
     HasSubstr("# HELP bpftrace_s_h bpftrace histogram @h\n"
               "# TYPE bpftrace_s_h histogram\n"
               "bpftrace_s_h_bucket{le=\"1\"} 2\n"
               "bpftrace_s_h_bucket{le=\"3\"} 7\n"
               "bpftrace_s_h_bucket{le=\"7\"} 7\n"
               "bpftrace_s_h_bucket{le=\"+Inf\"} 7\n"
               "bpftrace_s_h_sum -1\n"
               "bpftrace_s_h_count 7\n")},
    // Buckets without "max" share the bound 0; the later cumulative count wins. Counts
    // accumulate in the order listed; the exposition orders by bound.
    {"HistogramEdgeCases", "empty:hist,nomax:hist,unsorted:hist,nulls:hist",
     R"({"type": "hist", "data": {"@empty": [], "@nomax": [{"count": 1}, {"count": 2}], )"
     R"("@unsorted": [{"max": 7, "count": 1}, {"max": 1, "count": 2}, {"max": 7, "count": 4}], )"
     R"("@nulls": null}})",
     AllOf(HasSubstr("bpftrace_s_empty_bucket{le=\"+Inf\"} 0\n"
                     "bpftrace_s_empty_sum -1\n"
                     "bpftrace_s_empty_count 0\n"),
           HasSubstr("bpftrace_s_nomax_bucket{le=\"0\"} 3\n"
                     "bpftrace_s_nomax_bucket{le=\"+Inf\"} 3\n"),
           HasSubstr("bpftrace_s_unsorted_bucket{le=\"1\"} 3\n"
                     "bpftrace_s_unsorted_bucket{le=\"7\"} 7\n"
                     "bpftrace_s_unsorted_bucket{le=\"+Inf\"} 7\n"),
           HasSubstr("bpftrace_s_nulls_count 0\n"))},
    {"HistogramMap", "hm:histmap",
     R"({"type": "hist", "data": {"@hm": {"read": [{"min": 0, "max": 1, "count": 1}], )"
     R"("write": [{"min": 0, "max": 1, "count": 2}, {"min": 2, "max": 3, "count": 3}]}}})",
     AllOf(HasSubstr("bpftrace_s_hm_bucket{key=\"read\",le=\"1\"} 1\n"
                     "bpftrace_s_hm_bucket{key=\"read\",le=\"+Inf\"} 1\n"
                     "bpftrace_s_hm_sum{key=\"read\"} -1\n"
                     "bpftrace_s_hm_count{key=\"read\"} 1\n"),
           HasSubstr("bpftrace_s_hm_bucket{key=\"write\",le=\"3\"} 5\n"
                     "bpftrace_s_hm_bucket{key=\"write\",le=\"+Inf\"} 5\n"))},
    // A line that is no JSON ends the collection; what was built before it stays.
    {"LineThatIsNotJsonEndsTheCollection", "a,b,c",
     R"({"type": "map", "data": {"@a": 1}})"
     "\nnot json\n"
     R"({"type": "map", "data": {"@b": 2}})",
     AllOf(HasSubstr("bpftrace_s_a 1\n"), Not(HasSubstr("bpftrace_s_b"))),
     ElementsAre(StartsWith("Cannot parse JSON of line not json: "))},
    {"DataThatIsNotAnObjectEndsTheCollection", "a,b",
     R"({"type": "map", "data": [1, 2]})"
     "\n"
     R"({"type": "map", "data": {"@a": 1}})",
     kProbes,
     ElementsAre(R"(Cannot parse JSON of line {"type": "map", "data": [1, 2]}: )"
                 "expected a JSON object, found an array")},
    {"FirstMapLineWithoutData", "a", R"({"type": "map"})", kProbes,
     ElementsAre(StartsWith(R"(Cannot parse JSON of line {"type": "map"}: )"))},
    // "null" and a map line without data reuse the collection's record: the first map line is
    // read again, and its variable is served once.
    {"LineWithoutDataRepeatsThePreviousLine", "a,b,c",
     R"({"type": "map", "data": {"@a": 1}})"
     "\nnull\n"
     R"({"type": "map"})",
     HasSubstr("bpftrace_s_a 1\n")},
    {"NullDataIsAnEmptyTable", "a",
     R"({"type": "map", "data": null})"
     "\n"
     R"({"type": "map", "data": {"@a": 1, "@undefined": [1, 2, {"deep": true}], "": 3}})",
     HasSubstr("bpftrace_s_a 1\n")},
    // One sample of the series, the last one; no wait for @b, which the dump does not hold.
    {"SameVariableTwiceIsServedOnce", "a,b",
     R"({"type": "map", "data": {"@a": 1}})"
     "\n"
     R"({"type": "map", "data": {"@a": 2}})",
     AllOf(HasSubstr("bpftrace_s_a 2\n"), Not(HasSubstr("bpftrace_s_b")))},
    {"RepeatedNameWithinOneLineKeepsTheLast", "a,b",
     R"({"type": "map", "data": {"@a": 1, "@a": 2}})"
     "\n"
     R"({"type": "map", "data": {"@b": 3}})",
     AllOf(HasSubstr("bpftrace_s_a 2\n"), HasSubstr("bpftrace_s_b 3\n"))},
};

INSTANTIATE_TEST_SUITE_P(Dumps, CollectDump, ::testing::ValuesIn(kDumps),
                         [](const ::testing::TestParamInfo<DumpCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(Collect, PrintfLinesAreLoggedAndDoNotCount) {
  Start("a,b",
        "@signal\n"
        R"({"type": "map", "data": {"@a": 1}})"
        "\n"
        R"({"type": "printf", "data": "a \"quoted\"\n"})"
        "\n"
        R"({"type": "map", "data": {"@b": 2}})");
  Scrape s = Gather();
  EXPECT_THAT(s.text, HasSubstr("bpftrace_s_a 1\n"));
  EXPECT_THAT(s.text, HasSubstr("bpftrace_s_b 2\n"));
  EXPECT_THAT(log_.At(Level::kInfo), Contains(R"(bpftrace output: "a \"quoted\"\n")"));
}

TEST_F(Collect, LostEventsAreCountedFromZeroOn) {
  // Lines as bpftrace prints them when its event buffers overflowed; they do not count as
  // variables and are not unknown types.
  Start("a",
        "@signal\n"
        R"({"type": "lost_events", "data": {"events": 27}})"
        "\n"
        R"({"type": "map", "data": {"@a": 1}})"
        "\n@signal\n"
        R"({"type": "map", "data": {"@a": 2}})"
        "\n@signal\n"
        R"({"type": "lost_events", "data": {"events": "18446744073709551000"}})"
        "\n"
        R"({"type": "map", "data": {"@a": 3}})");
  Scrape first = Gather();
  EXPECT_THAT(first.text, HasSubstr("# HELP bpftrace_s_lost_events_total number of events lost "
                                    "by bpftrace\n"
                                    "# TYPE bpftrace_s_lost_events_total counter\n"
                                    "bpftrace_s_lost_events_total 27\n"));
  EXPECT_THAT(first.text, HasSubstr("bpftrace_s_a 1\n"));
  EXPECT_THAT(Gather().text, HasSubstr("bpftrace_s_lost_events_total 27\n"));
  Scrape third = Gather();
  EXPECT_THAT(third.text, HasSubstr("bpftrace_s_lost_events_total 1.8446744073709552e+19\n"));
  EXPECT_THAT(third.text, HasSubstr("bpftrace_s_a 3\n"));
  // Counted outside collections too.
  kestrix_->AddLostEvents(5);
  EXPECT_EQ(kestrix_->LostEvents(), uint64_t{18446744073709551000u} + 27 + 5);
  EXPECT_THAT(log_.At(Level::kWarning), IsEmpty());
}

TEST_F(Collect, LostEventsBetweenCollectionsCount) {
  // Printed before any signal: the line comes while no collection listens.
  Start("a", R"({"type": "lost_events", "data": {"events": 7}})"
             "\n@signal\n"
             R"({"type": "map", "data": {"@a": 1}})");
  Scrape s = Gather();
  EXPECT_THAT(s.text, HasSubstr("bpftrace_s_lost_events_total 7\n"));
  EXPECT_THAT(s.text, HasSubstr("bpftrace_s_a 1\n"));
}

TEST_F(Collect, UnknownTypesAreSkipped) {
  Start("a",
        "@signal\n"
        R"({"type": "lhist", "data": {"@a": 9}})"
        "\n"
        R"({"type": "map", "data": {"@a": 1}})");
  Scrape s = Gather();
  EXPECT_THAT(s.text, HasSubstr("bpftrace_s_a 1\n"));
  EXPECT_THAT(log_.At(Level::kWarning), ElementsAre("Unknown output type: lhist"));
}

TEST_F(Collect, ValuesThatDoNotDecodeAreReportedAndCountAsSeen) {
  // Every variable is met, so the collection ends at once: no wait for a line that never comes.
  Start("num:counter,m:map,h:hist,big",
        "@signal\n"
        R"({"type": "map", "data": {"@num": {"x": 1}, "@m": 5, "@big": 1e400}})"
        "\n"
        R"({"type": "hist", "data": {"@h": [{"max": 1, "count": -1}]}})");
  auto begin = std::chrono::steady_clock::now();
  Scrape s = Gather();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(kLineWait));
  EXPECT_EQ(s.text, kProbes);
  std::string plain = plain_.Text();
  EXPECT_THAT(
      plain,
      HasSubstr(R"(cannot unmarshal {"x": 1} into a number: expected a number, found an object)"
                "\n"));
  EXPECT_THAT(plain,
              HasSubstr("cannot unmarshal 5 into a map: expected a JSON object, found a number\n"));
  EXPECT_THAT(
      plain,
      HasSubstr(
          "cannot unmarshal 1e400 into a number: number 1e400 is malformed or out of range\n"));
  EXPECT_THAT(plain, HasSubstr(R"(cannot unmarshal [{"max": 1, "count": -1}] into a histogram: )"
                               "bucket count -1 is not a non-negative integer\n"));
  EXPECT_THAT(log_.At(Level::kWarning), IsEmpty());
}

TEST_F(Collect, ReadsTheWholeDumpAndServesEachVariableOnce) {
  // @c is not defined and is skipped; @a comes twice before the dump's end (as when the script
  // prints it itself), and its last value is served.
  Start("a,b",
        "@signal\n"
        R"({"type": "map", "data": {"@a": 1}})"
        "\n"
        R"({"type": "map", "data": {"@c": 3}})"
        "\n"
        R"({"type": "map", "data": {"@b": 2}})"
        "\n"
        R"({"type": "map", "data": {"@a": 100}})"
        "\n@signal\n"
        R"({"type": "map", "data": {"@a": 10, "@b": 20}})");
  Scrape first = Gather();
  EXPECT_EQ(first.error, "");
  EXPECT_THAT(first.text, HasSubstr("bpftrace_s_a 100\n"));
  EXPECT_THAT(first.text, HasSubstr("bpftrace_s_b 2\n"));
  EXPECT_THAT(first.text, Not(HasSubstr("bpftrace_s_a 1\n")));
  Scrape second = Gather();
  EXPECT_EQ(second.error, "");
  EXPECT_THAT(second.text, HasSubstr("bpftrace_s_a 10\n"));
  EXPECT_THAT(second.text, HasSubstr("bpftrace_s_b 20\n"));
}

TEST_F(Collect, AVariableNeverPrintedIsEmptyWithoutAWait) {
  // " b" has a space and can never match: the dump's end says it is not there.
  Start("a, b,zz",
        "@signal\n"
        R"({"type": "map", "data": {"@a": 1}})"
        "\n@signal\n"
        R"({"type": "map", "data": {"@a": 2}})",
        milliseconds(5000));
  Scrape first = Gather();
  EXPECT_THAT(first.text, HasSubstr("bpftrace_s_a 1\n"));
  EXPECT_THAT(log_.At(Level::kWarning), IsEmpty());
  Scrape second = Gather();
  EXPECT_THAT(second.text, HasSubstr("bpftrace_s_a 2\n"));
}

TEST_F(Collect, GivesUpWhenBpftraceDoesNotAnswer) {
  Start("a", "@signal\n%sleep 2", milliseconds(100));
  Scrape s = Gather();
  EXPECT_EQ(s.text, kProbes);
  EXPECT_THAT(log_.At(Level::kWarning),
              ElementsAre("Timed out after 0.1s waiting for bpftrace output; variables not "
                          "seen: @a"));
}

TEST_F(Collect, EmptyDefinitionsYieldOnlyTheProbesGauge) {
  Start("",
        "@signal\n"
        R"({"type": "map", "data": {"@a": 1}})");
  EXPECT_EQ(Gather().text, kProbes);
  // The answer to the first signal is not left to pile up for the next one.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(Gather().text, kProbes);
}

TEST_F(Collect, AfterACleanExitOnlyTheProbesGauge) {
  Start("c", "@signal\n%count c\n@signal\n%exit 0\n");
  EXPECT_THAT(Gather().text, HasSubstr("bpftrace_s_c 1\n"));
  // The second signal makes bpftrace exit; the collection sees the output end.
  EXPECT_EQ(Gather().text, kProbes);
  ASSERT_TRUE(plain_.WaitFor("bpftrace process exited\n", milliseconds(5000)));
  // Once the child is reaped, a collection knows it is gone: it signals nothing, and says
  // nothing, scrape after scrape (its end was told once, when it came).
  for (int i = 0; i < 500 && kestrix_->Bpftrace().running; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_FALSE(kestrix_->Bpftrace().running);
  log_.Clear();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Gather().text, kProbes);
  EXPECT_THAT(log_.At(Level::kError), IsEmpty());
  EXPECT_THAT(log_.At(Level::kWarning), IsEmpty());
}

TEST_F(Collect, RefusedSamplesAreLoggedOncePerVariable) {
  // The empty name has no full name: its samples cannot be built.
  Start(":histmap,a",
        "@signal\n"
        R"({"type": "hist", "data": {"@": {"k1": [], "k2": [], "k3": []}, "@a": 4}})");
  Scrape s = Gather();
  EXPECT_EQ(s.error, "");
  EXPECT_THAT(s.text, HasSubstr("bpftrace_s_a 4\n"));
  std::vector<std::string> errs = log_.At(Level::kError);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_THAT(errs[0], StartsWith("Cannot build metric for @: "));
}

TEST_F(Collect, ParallelCollectionsAreSerialised) {
  // Every signal is answered by one line with the number of signals so far. Each collection
  // must read the answer to its own signal: twenty collections from four threads see each of
  // the numbers 1 to 20 exactly once.
  Start("c", "@signal\n%count c\n");
  std::mutex mu;
  std::multiset<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        Scrape s = Gather();
        size_t at = s.text.find("\nbpftrace_s_c ");
        std::string value = at == std::string::npos
                                ? "missing"
                                : s.text.substr(at + 1, s.text.find('\n', at + 1) - at - 1);
        std::scoped_lock lock(mu);
        seen.insert(value);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::multiset<std::string> want;
  for (int i = 1; i <= 20; ++i) want.insert("bpftrace_s_c " + std::to_string(i));
  EXPECT_EQ(seen, want);
}

TEST(CollectUninitialised, SkipsWithAWarning) {
  testing::LogCapture log;
  Kestrix kestrix;
  exporter::Registry list;
  list.Register(kestrix);
  prom::Registry reg;
  ASSERT_FALSE(reg.Register(list));
  prom::Gathering g = reg.Gather();
  EXPECT_TRUE(g.families.empty());
  EXPECT_EQ(g.err.message(), "");
  EXPECT_THAT(log.At(Level::kWarning), ElementsAre("Kestrix not initialized, skipping collection"));
}

}  // namespace
}  // namespace kestrix::metrics
