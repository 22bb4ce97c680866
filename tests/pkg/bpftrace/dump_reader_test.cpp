// The reader of one dump: every way a dump begins and ends on each line of bpftrace versions,
// variables printed twice, lines that are not the dump's, and what ends the reading early.
#include "pkg/bpftrace/dump_reader.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace kestrix::bpftrace {
namespace {

// How the dumps of the cases below show, as the script that bpftrace runs marks them.
enum class Shape {
  kOld,   // bpftrace 0.17 to 0.21: every map on the signal, the last scalar last
  kNew,   // bpftrace 0.22 and later: kestrix's probe prints between its two marks
  kNone,  // no marks: the definitions alone
};

DumpMarks MarksOf(Shape shape) {
  switch (shape) {
    case Shape::kOld:
      return {.lastScalar = "zz_end",
              .beginMarker = "",
              .endMarker = "",
              .wakeMarker = "kestrix-wake-7\n"};
    case Shape::kNew:
      return {.lastScalar = "",
              .beginMarker = "kestrix-dump-begin-7\n",
              .endMarker = "kestrix-dump-end-7\n",
              .wakeMarker = "kestrix-wake-7\n"};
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
constexpr const char* kWake = R"({"type": "printf", "data": "kestrix-wake-7\n"})";

std::string Map(const std::string& members) {
  return R"({"type": "map", "data": {)" + members + "}}";
}

// The reader's state after a line, and what the line gave: its kind, and each variable with
// "again" when it was met before in the dump.
std::string Render(DumpReader::State state, const AnswerLine& line) {
  static const char* const kStates[] = {"waiting", "reading", "ended", "broken"};
  static const char* const kKinds[] = {"variables", "printf", "lost",  "begin", "end",
                                       "wake",      "script", "other", "error"};
  std::string out =
      std::string(kStates[static_cast<int>(state)]) + " " + kKinds[static_cast<int>(line.kind)];
  if (line.outsideDump) out += " (outside)";
  for (const Variable& var : line.variables) {
    out += " @" + std::string(var.name);
    if (var.unreadable) out += "(unreadable)";
    if (var.again) out += "(again)";
  }
  return out;
}

struct DumpCase {
  std::string name;
  Shape shape;
  std::vector<std::string> lines;
  std::vector<std::string> read;  // Render after each line, as long as the reader reads
};

void PrintTo(const DumpCase& c, std::ostream* out) { *out << c.name; }

class ReadingADump : public ::testing::TestWithParam<DumpCase> {};

TEST_P(ReadingADump, GoesAsExpected) {
  const DumpCase& c = GetParam();
  DumpReader reader(kWanted, MarksOf(c.shape));
  // Two dumps in a row: each starts afresh, whatever the one before left.
  for (int dump = 0; dump < 2; ++dump) {
    reader.Begin();
    std::vector<std::string> read;
    for (const std::string& text : c.lines) {
      if (reader.state() != DumpReader::State::kWaiting &&
          reader.state() != DumpReader::State::kReading) {
        break;
      }
      const AnswerLine& line = reader.Feed(text, 0);
      read.push_back(Render(reader.state(), line));
      reader.ReleaseLine();
    }
    EXPECT_EQ(read, c.read) << "dump " << dump;
    reader.End(0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadingADump,
    ::testing::Values(
        // bpftrace 0.17 to 0.21: the script's own print() of @a comes before the dump, which
        // prints every map by name and the last scalar last.
        DumpCase{"Old",
                 Shape::kOld,
                 {Map(R"("@a": 5)"), Map(R"("@": {"sh": 1})"), Map(R"("@a": 6)"),
                  Map(R"("@m": {"x": 1})"), kLastScalar, Map(R"("@a": 7)")},
                 {"reading variables @a", "reading variables @", "reading variables @a(again)",
                  "reading variables @m", "ended variables"}},
        // Every map still empty: the dump is the last scalar alone, and ends there.
        DumpCase{"OldEmpty", Shape::kOld, {kLastScalar, Map(R"("@a": 1)")}, {"ended variables"}},
        DumpCase{"OldScalarAmongOtherMembers",
                 Shape::kOld,
                 {Map(R"("@a": 1, "@zz_end": 1, "@m": {})")},
                 {"ended variables @a @m"}},
        // bpftrace 0.22 and later: what comes before kestrix's begin mark (the script's own
        // print(), an older dump's end) is not the dump's.
        DumpCase{
            "New",
            Shape::kNew,
            {Map(R"("@a": 5)"), kEnd, kBegin, Map(R"("@a": 6)"), Map(R"("@m": {"x": 1})"),
             Map(R"("@a": 7)"), kEnd, Map(R"("@a": 8)")},
            {"waiting variables (outside)", "waiting end", "reading begin", "reading variables @a",
             "reading variables @m", "reading variables @a(again)", "ended end"}},
        DumpCase{"NewEmpty", Shape::kNew, {kBegin, kEnd}, {"reading begin", "ended end"}},
        // The line of kestrix's wake probe comes first, or, from another collection's call,
        // anywhere: it neither begins a dump nor belongs to one.
        DumpCase{
            "WakeLines",
            Shape::kNew,
            {kWake, kBegin, Map(R"("@a": 1)"), kWake, kEnd},
            {"waiting wake", "reading begin", "reading variables @a", "reading wake", "ended end"}},
        DumpCase{"WakeLinesOld",
                 Shape::kOld,
                 {kWake, Map(R"("@a": 1)"), kWake, kLastScalar},
                 {"reading wake", "reading variables @a", "reading wake", "ended variables"}},
        // Lines of the script's own, in and out of the dump, pass through.
        DumpCase{"PassingThrough",
                 Shape::kNew,
                 {R"({"type": "printf", "data": "hi\n"})",
                  R"({"type": "errorf", "msg": "bad", "line": 3})", kBegin,
                  R"({"type": "time", "data": "12:00:00\n"})",
                  R"({"type": "lost_events", "data": {"events": 2}})",
                  R"({"type": "attached_probes", "data": {"probes": 1}})", kBegin, kEnd},
                 {"waiting printf", "waiting script", "reading begin", "reading printf",
                  "reading lost", "reading other", "reading begin", "ended end"}},
        // Without marks, the dump ends once the wanted variables have been met as many times
        // as there are of them.
        DumpCase{"NoMarks",
                 Shape::kNone,
                 {Map(R"("@a": 1)"), Map(R"("@a": 2)"), Map(R"("@m": {})"), Map(R"("@g": 1)"),
                  Map(R"("@": {})")},
                 {"reading variables @a", "reading variables @a(again)", "reading variables @m",
                  "ended variables @g"}},
        // A line that does not decode ends the reading; a variable in a form nothing serves
        // costs only itself.
        DumpCase{"Broken",
                 Shape::kNew,
                 {kBegin, Map(R"("@g": "text", "@a": 1)"), "{not json", kEnd},
                 {"reading begin", "reading variables @g(unreadable) @a", "broken error"}}),
    [](const ::testing::TestParamInfo<DumpCase>& info) { return info.param.name; });

TEST(DumpReader, NothingToWaitForWithoutMarksOrVariables) {
  DumpReader reader({}, DumpMarks{});
  reader.Begin();
  EXPECT_EQ(reader.state(), DumpReader::State::kEnded);
  // With marks, the dump is read to its end even when no variable is wanted.
  DumpReader marked({}, MarksOf(Shape::kNew));
  marked.Begin();
  EXPECT_EQ(marked.state(), DumpReader::State::kWaiting);
}

TEST(DumpReader, MetSaysWhichVariablesTheDumpHeld) {
  DumpReader reader(kWanted, MarksOf(Shape::kOld));
  reader.Begin();
  (void)reader.Feed(Map(R"("@m": {"x": 1})"), 0);
  reader.ReleaseLine();
  (void)reader.Feed(kLastScalar, 0);
  EXPECT_FALSE(reader.Met(0));
  EXPECT_TRUE(reader.Met(1));
  reader.Begin();
  EXPECT_FALSE(reader.Met(1));
}

}  // namespace
}  // namespace kestrix::bpftrace
