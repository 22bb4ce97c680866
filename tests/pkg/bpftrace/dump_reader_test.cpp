// The reader of one answer: every way an answer begins, goes quiet and ends, on each form a dump
// takes (kestrix's probe and the signal probe of new versions with their two marks; the end
// scalar of old versions on a signal; neither), variables printed twice, lines that are not the
// dump's, asking again, and what ends the reading early.
#include "pkg/bpftrace/dump_reader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace kestrix::bpftrace {
namespace {

using Clock = DumpReader::Clock;
using std::chrono::milliseconds;

// How the dumps of the cases below show, as the script that bpftrace runs marks them.
enum class Shape {
  kMarks,      // kestrix's probe, or the signal probe of bpftrace 0.22 and later
  kEndScalar,  // bpftrace 0.17 to 0.21 on a signal: every map, the end scalar last
  kNone,       // no marks: the definitions alone
};

DumpMarks MarksOf(Shape shape) {
  switch (shape) {
    case Shape::kMarks:
      return {.beginMarker = "kestrix-dump-begin-7\n",
              .endMarker = "kestrix-dump-end-7\n",
              .lastScalar = ""};
    case Shape::kEndScalar:
      return {.beginMarker = "", .endMarker = "", .lastScalar = "zz_end"};
    case Shape::kNone:
      return {};
  }
  return {};
}

const WantedVar kWanted[] = {{"a", VarKind::kNumber},
                             {"m", VarKind::kNumberMap},
                             {"", VarKind::kNumberMap},  // the anonymous map "@"
                             {"g", VarKind::kNumber, true}};

constexpr const char* kBegin = R"({"type": "printf", "data": "kestrix-dump-begin-7\n"})";
constexpr const char* kEnd = R"({"type": "printf", "data": "kestrix-dump-end-7\n"})";
constexpr const char* kLastScalar = R"({"type": "map", "data": {"@zz_end": 1}})";

std::string Map(const std::string& members) {
  return R"({"type": "map", "data": {)" + members + "}}";
}

const char* StateName(DumpReader::State state) {
  static const char* const kStates[] = {"waiting", "reading",   "quiet", "asked-again",
                                        "ended",   "timed-out", "broken"};
  return kStates[static_cast<int>(state)];
}

// The reader's state after a line, and what the line gave: its kind, and each variable with
// "again" when it was met before in the dump.
std::string Render(DumpReader::State state, const AnswerLine& line) {
  static const char* const kKinds[] = {"variables", "printf", "lost",  "begin",
                                       "end",       "script", "other", "error"};
  std::string out = std::string(StateName(state)) + " " + kKinds[static_cast<int>(line.kind)];
  if (line.outsideDump) out += " (outside)";
  for (const Variable& var : line.variables) {
    out += " @" + std::string(var.name);
    if (var.unreadable) out += "(unreadable)";
    if (var.again) out += "(again)";
  }
  return out;
}

// One thing that happens to the answer, at a time after its asking.
struct Event {
  int at = 0;         // milliseconds
  std::string line;   // a line that comes; empty: see `ends` and `bytes`
  bool ends = false;  // the output ends
  int bytes = 0;      // bytes of a line still on its way, with no line yet
};
Event Line(std::string line, int at = 0) { return {at, std::move(line)}; }
Event Ends(int at) { return {at, "", true}; }
Event Bytes(int at, int bytes) { return {at, "", false, bytes}; }

struct Answer {
  std::string name;
  Shape shape;
  std::vector<Event> events;
  // What the reader said, step by step: each line as Render shows it, "ask" when it asked for
  // the dump again (with the time), and last "stop <state>" (with the time).
  std::vector<std::string> read;
  bool mayAskAgain = false;
};

void PrintTo(const Answer& a, std::ostream* out) { *out << a.name; }

constexpr int kDeadline = 5000;
constexpr int kQuiet = 500;

// Drives the reader as a collection does, with time standing still but where the events and the
// reader's own waits move it.
std::vector<std::string> Drive(DumpReader& reader, const Answer& a, Clock::time_point t0) {
  std::vector<std::string> read;
  reader.Begin(t0, {.deadline = t0 + milliseconds(kDeadline),
                    .quiet = milliseconds(kQuiet),
                    .mayAskAgain = a.mayAskAgain});
  Clock::time_point now = t0;
  uint64_t bytes = 0;
  size_t next = 0;
  auto at = [&](Clock::time_point t) {
    return std::to_string(std::chrono::duration_cast<milliseconds>(t - t0).count());
  };
  for (int steps = 0; steps < 100; ++steps) {
    DumpReader::Next step = reader.Step(now, bytes);
    if (step.action == DumpReader::Action::kStop) {
      read.push_back("stop " + std::string(StateName(reader.state())) + " at " + at(now));
      break;
    }
    if (step.action == DumpReader::Action::kAskAgain) {
      read.push_back("ask at " + at(now));
      reader.AskedAgain(now);
      continue;
    }
    // The next event, when it comes before the reader stops waiting; else the wait runs out.
    if (next < a.events.size() && t0 + milliseconds(a.events[next].at) <= step.until) {
      const Event& e = a.events[next++];
      now = std::max(now, t0 + milliseconds(e.at));
      if (!e.line.empty()) {
        bytes += e.line.size();
        // The state the line leaves the reader in, so fed before the state is taken.
        const AnswerLine& fed = reader.Feed(e.line, 0, now);
        read.push_back(Render(reader.state(), fed));
        reader.ReleaseLine();
      } else if (e.ends) {
        reader.SourceEnded();
      } else {
        bytes += static_cast<uint64_t>(e.bytes);
      }
    } else {
      now = step.until;
      reader.NothingCame(now);
    }
  }
  return read;
}

class ReadingAnAnswer : public ::testing::TestWithParam<Answer> {};

TEST_P(ReadingAnAnswer, GoesAsExpected) {
  const Answer& a = GetParam();
  DumpReader reader(kWanted, MarksOf(a.shape));
  // Two answers in a row: each starts afresh, whatever the one before left.
  for (int answer = 0; answer < 2; ++answer) {
    EXPECT_EQ(Drive(reader, a, Clock::now()), a.read) << "answer " << answer;
    reader.End(0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadingAnAnswer,
    ::testing::Values(
        // kestrix's probe, and the signal probe of new versions: what comes before the begin
        // mark (the script's own print(), an older dump's end) is not the dump's.
        Answer{"Marks",
               Shape::kMarks,
               {Line(Map(R"("@a": 5)")), Line(kEnd), Line(kBegin), Line(Map(R"("@a": 6)")),
                Line(Map(R"("@m": {"x": 1})")), Line(Map(R"("@a": 7)")), Line(kEnd),
                Line(Map(R"("@a": 8)"))},
               {"waiting variables (outside)", "waiting end", "reading begin",
                "reading variables @a", "reading variables @m", "reading variables @a(again)",
                "ended end", "stop ended at 0"}},
        // A dump of maps that are all empty: bpftrace prints none of them.
        Answer{"OnlyEmptyMaps",
               Shape::kMarks,
               {Line(kBegin), Line(kEnd)},
               {"reading begin", "ended end", "stop ended at 0"}},
        // bpftrace 0.17 to 0.21 on a signal: the script's own print() of @a comes before the
        // dump, which prints every map by name and the last scalar last.
        Answer{"EndScalar",
               Shape::kEndScalar,
               {Line(Map(R"("@a": 5)")), Line(Map(R"("@": {"sh": 1})")), Line(Map(R"("@a": 6)")),
                Line(Map(R"("@m": {"x": 1})")), Line(kLastScalar), Line(Map(R"("@a": 7)"))},
               {"reading variables @a", "reading variables @", "reading variables @a(again)",
                "reading variables @m", "ended variables", "stop ended at 0"}},
        Answer{"EndScalarAlone",
               Shape::kEndScalar,
               {Line(kLastScalar), Line(Map(R"("@a": 1)"))},
               {"ended variables", "stop ended at 0"}},
        Answer{"EndScalarAmongOtherMembers",
               Shape::kEndScalar,
               {Line(Map(R"("@a": 1, "@zz_end": 1, "@m": {})"))},
               {"ended variables @a @m", "stop ended at 0"}},
        // Lines of the script's own, in and out of the dump, pass through.
        Answer{"PassingThrough",
               Shape::kMarks,
               {Line(R"({"type": "printf", "data": "hi\n"})"),
                Line(R"({"type": "errorf", "msg": "bad", "line": 3})"), Line(kBegin),
                Line(R"({"type": "time", "data": "12:00:00\n"})"),
                Line(R"({"type": "lost_events", "data": {"events": 2}})"),
                Line(R"({"type": "attached_probes", "data": {"probes": 1}})"), Line(kBegin),
                Line(kEnd)},
               {"waiting printf", "waiting script", "reading begin", "reading printf",
                "reading lost", "reading other", "reading begin", "ended end", "stop ended at 0"}},
        // Without marks, the dump ends once the wanted variables have been met as many times
        // as there are of them.
        Answer{"NoMarks",
               Shape::kNone,
               {Line(Map(R"("@a": 1)")), Line(Map(R"("@a": 2)")), Line(Map(R"("@m": {})")),
                Line(Map(R"("@g": 1)")), Line(Map(R"("@": {})"))},
               {"reading variables @a", "reading variables @a(again)", "reading variables @m",
                "ended variables @g", "stop ended at 0"}},
        // A line that does not decode ends the reading, and so does the end of the output; a
        // variable in a form nothing serves costs only itself.
        Answer{"Broken",
               Shape::kMarks,
               {Line(kBegin), Line(Map(R"("@g": "text", "@a": 1)")), Line("{not json"), Line(kEnd)},
               {"reading begin", "reading variables @g(unreadable) @a", "broken error",
                "stop broken at 0"}},
        Answer{"OutputEnds",
               Shape::kMarks,
               {Line(kBegin), Line(Map(R"("@a": 1)"), 10), Ends(20)},
               {"reading begin", "reading variables @a", "stop broken at 20"}},
        // A begin mark with no end: waited for up to the deadline, and never asked again when
        // that is not allowed.
        Answer{"BeginWithNoEnd",
               Shape::kMarks,
               {Line(kBegin), Line(Map(R"("@a": 1)"), 100)},
               {"reading begin", "reading variables @a", "stop timed-out at 5000"}},
        // A dump that goes quiet before its end (bpftrace 0.17 to 0.21 give a whole signalled
        // dump up at a map the script deletes from): asked for once more, after `quiet` of
        // silence; the second dump's variables replace the first's.
        Answer{"QuietThenAskedAgain",
               Shape::kEndScalar,
               {Line(Map(R"("@a": 1)"), 100), Line(Map(R"("@a": 2)"), 700), Line(kLastScalar, 710)},
               {"reading variables @a", "ask at 600", "asked-again variables @a(again)",
                "ended variables", "stop ended at 710"},
               true},
        // Nothing at all comes: asked again as well, and then waited for to the deadline.
        Answer{"SilentAskedOnceOnly",
               Shape::kMarks,
               {},
               {"ask at 500", "stop timed-out at 5000"},
               true},
        // The bytes of a long line still arriving are no silence.
        Answer{"ALongLineIsNoSilence",
               Shape::kEndScalar,
               {Line(Map(R"("@a": 1)"), 100), Bytes(400, 65536), Bytes(800, 65536),
                Line(kLastScalar, 1200)},
               {"reading variables @a", "ended variables", "stop ended at 1200"},
               true},
        // At the deadline, what has come already is read, without a wait.
        Answer{"WhatCameByTheDeadline",
               Shape::kMarks,
               {Line(kBegin), Line(Map(R"("@a": 1)"), 4990), Line(Map(R"("@a": 2)"), 5000),
                Line(Map(R"("@a": 3)"), 5000), Line(Map(R"("@a": 4)"), 5010)},
               {"reading begin", "reading variables @a", "reading variables @a(again)",
                "reading variables @a(again)", "stop timed-out at 5000"}},
        // A dump without any end cannot go quiet: it is waited for.
        Answer{"NoEndNeverAsks",
               Shape::kNone,
               {Line(Map(R"("@a": 1)"), 100)},
               {"reading variables @a", "stop timed-out at 5000"},
               true}),
    [](const ::testing::TestParamInfo<Answer>& info) { return info.param.name; });

TEST(DumpReader, NothingToWaitForWithoutMarksOrVariables) {
  const Clock::time_point now = Clock::now();
  DumpReader reader({}, DumpMarks{});
  reader.Begin(now, {.deadline = now + milliseconds(kDeadline)});
  EXPECT_EQ(reader.state(), DumpReader::State::kEnded);
  EXPECT_EQ(reader.Step(now, 0).action, DumpReader::Action::kStop);
  // With marks, the dump is read to its end even when no variable is wanted.
  DumpReader marked({}, MarksOf(Shape::kMarks));
  marked.Begin(now, {.deadline = now + milliseconds(kDeadline)});
  EXPECT_EQ(marked.state(), DumpReader::State::kWaitingForBegin);
}

// A child that never stops printing (an error on every event) keeps lines coming past the
// deadline: they are read for a moment only.
TEST(DumpReader, AFloodPastTheDeadlineIsReadForAMomentOnly) {
  const Clock::time_point t0 = Clock::now();
  DumpReader reader(kWanted, MarksOf(Shape::kMarks));
  reader.Begin(t0, {.deadline = t0 + milliseconds(kDeadline)});
  const std::string error = R"({"type": "helper_error", "msg": "Invalid argument", "line": 2})";
  int read = 0;
  for (Clock::time_point now = t0 + milliseconds(kDeadline);; now += milliseconds(1)) {
    if (reader.Step(now, 0).action == DumpReader::Action::kStop) break;
    (void)reader.Feed(error, 0, now);
    reader.ReleaseLine();
    ASSERT_LT(++read, 1000);
  }
  EXPECT_EQ(reader.state(), DumpReader::State::kTimedOut);
  EXPECT_LE(read, 20);
}

TEST(DumpReader, MetSaysWhichVariablesTheDumpHeld) {
  const Clock::time_point now = Clock::now();
  DumpReader reader(kWanted, MarksOf(Shape::kEndScalar));
  reader.Begin(now, {.deadline = now + milliseconds(kDeadline)});
  (void)reader.Feed(Map(R"("@m": {"x": 1})"), 0, now);
  reader.ReleaseLine();
  (void)reader.Feed(kLastScalar, 0, now);
  EXPECT_FALSE(reader.Met(0));
  EXPECT_TRUE(reader.Met(1));
  reader.Begin(now, {.deadline = now + milliseconds(kDeadline)});
  EXPECT_FALSE(reader.Met(1));
}

}  // namespace
}  // namespace kestrix::bpftrace
