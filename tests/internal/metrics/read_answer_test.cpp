// Collections fed line by line through ReadAnswer: where an answer ends (the dump's end marks,
// the defined variables all seen), and what the collector serves of lines that bpftrace prints
// in forms of its own (integer strings, empty values, bytes that are not UTF-8).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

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

class ReadAnswer : public ::testing::Test {
 protected:
  void Define(const std::string& defs, const bpftrace::DumpEnd& end = {}) {
    ASSERT_FALSE(kestrix_.UseDefinitions("/opt/s.bt", defs, end));
    log_.Clear();
  }

  // One collection over `lines`; after the last one, the wait for a line times out. Returns
  // the exposition and leaves in `read_` how many lines the collection took.
  // `deadline` is the gathering's, as a scraper's timeout sets it; the waits the collection
  // asked for are left in `waits_`.
  std::string Answer(const std::vector<std::string>& lines, prom::Sink::Deadline deadline = {}) {
    size_t next = 0;
    read_ = 0;
    waits_.clear();
    prom::Gatherer gatherer({}, deadline);
    kestrix_.ReadAnswer(gatherer, [&](std::chrono::milliseconds wait) -> bpftrace::LineRead {
      waits_.push_back(wait);
      if (next == lines.size()) return {bpftrace::LineRead::kTimedOut, {}, 0};
      ++read_;
      return {bpftrace::LineRead::kLine, lines[next++], 0};
    });
    prom::Gathering g = std::move(gatherer).Finish();
    EXPECT_EQ(g.err.message(), "");
    std::string text;
    prom::EncodeText(g, prom::EscapingScheme::kAllowUtf8, text);
    return text;
  }

  testing::LogCapture log_;
  Kestrix kestrix_{kAnswerLineWait};
  size_t read_ = 0;
  std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(ReadAnswer, TheScrapersDeadlineShortensTheWait) {
  Define("a,b");
  // Far off: the line wait holds.
  Answer({Scalar("a", 1), Scalar("b", 2)},
         std::chrono::steady_clock::now() + std::chrono::hours(1));
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{kAnswerLineWait, kAnswerLineWait}));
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

TEST_F(ReadAnswer, PrintfMarkerEndsTheAnswerAndVariablesNotPrintedAreEmpty) {
  Define("a,b,c", kMarker);
  std::string text = Answer({Scalar("a", 1), R"({"type": "printf", "data": "hello\n"})",
                             Scalar("b", 2), kMarkerLine, Scalar("c", 3)});
  EXPECT_EQ(read_, 4u);
  EXPECT_THAT(text, HasSubstr("bpftrace_s_a 1\n"));
  EXPECT_THAT(text, HasSubstr("bpftrace_s_b 2\n"));
  EXPECT_THAT(text, Not(HasSubstr("bpftrace_s_c")));
  // No wait for @c, and no warning; the marker is not printf output to log.
  EXPECT_THAT(log_.At(Level::kWarning), IsEmpty());
  EXPECT_THAT(log_.At(Level::kInfo), ElementsAre(R"(bpftrace output: "hello\n")"));
}

TEST_F(ReadAnswer, PrintfMarkerIsReadToWhenEveryVariableWasSeen) {
  // What follows the last variable belongs to this dump: it is not left to the next answer.
  Define("a", kMarker);
  std::string text = Answer({Scalar("a", 1), Scalar("x", 2), kMarkerLine, Scalar("a", 9)});
  EXPECT_EQ(read_, 3u);
  EXPECT_THAT(text, HasSubstr("bpftrace_s_a 1\n"));
  EXPECT_THAT(text, Not(HasSubstr("bpftrace_s_a 9")));
}

TEST_F(ReadAnswer, LastScalarIsReadToOnceItsLineWasSeen) {
  Define("a,b", kLastScalar);
  // Its probe has not fired yet: once every variable is seen, the dump is looked at briefly for
  // its end, and without one the answer ends quietly; the rest is not served.
  std::string first = Answer({Scalar("a", 1), Scalar("b", 2), Scalar("a", 5)});
  EXPECT_EQ(read_, 3u);
  EXPECT_THAT(first, Not(HasSubstr("bpftrace_s_a 5")));
  EXPECT_THAT(log_.At(Level::kWarning), IsEmpty());
  // Then a dump ends with the line: it is read, and from then on looked for.
  Answer({Scalar("a", 1), Scalar("b", 2), kLastScalarLine});
  EXPECT_EQ(read_, 3u);
  // A dump without @b: its line ends the answer, and @b is simply empty.
  std::string text = Answer({Scalar("a", 1), kLastScalarLine, Scalar("b", 9)});
  EXPECT_EQ(read_, 2u);
  EXPECT_THAT(text, Not(HasSubstr("bpftrace_s_b")));
  // From then on every answer is read up to it, past the last variable.
  text = Answer({Scalar("a", 1), Scalar("b", 2), Scalar("c", 3), kLastScalarLine, Scalar("a", 9)});
  EXPECT_EQ(read_, 4u);
  EXPECT_THAT(text, HasSubstr("bpftrace_s_b 2\n"));
  EXPECT_THAT(log_.At(Level::kWarning), IsEmpty());
}

TEST_F(ReadAnswer, ALastScalarLateForItsDumpIsNotTakenForTheNextOne) {
  Define("a,b", kLastScalar);
  // The first time the probe fires, its scalar may come after the short look for it ended...
  Answer({Scalar("a", 1), Scalar("b", 2)});
  // ...and so first in the next collection: the end of the dump before, not of this one.
  std::string text = Answer({kLastScalarLine, Scalar("a", 3), Scalar("b", 4), kLastScalarLine});
  EXPECT_EQ(read_, 4u);
  EXPECT_THAT(text, HasSubstr("bpftrace_s_a 3\n"));
  EXPECT_THAT(text, HasSubstr("bpftrace_s_b 4\n"));
  EXPECT_THAT(log_.At(Level::kWarning), IsEmpty());
  // From then on the scalar ends every answer, even one that holds no variable.
  text = Answer({kLastScalarLine, Scalar("a", 9)});
  EXPECT_EQ(read_, 1u);
  EXPECT_THAT(text, Not(HasSubstr("bpftrace_s_a")));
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
  for (const bpftrace::DumpEnd& end : {kMarker, kLastScalar}) {
    Define("a,b", end);
    Answer({Scalar("a", 1)});
    EXPECT_THAT(log_.At(Level::kWarning),
                ElementsAre("Timed out after 0.1s waiting for bpftrace output; variables not "
                            "seen: @b"));
  }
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
