/*
 * Feeds JSON lines in the form bpftrace prints to an AnswerDecoder and compares each result,
 * flattened to one text by RenderLine, with the text expected. The table of answers is decoded
 * twice, once with the one-pass way tried first and once with the general way alone, and what
 * reaches standard error is compared as well. An answer runs from Begin through ReleaseLine and
 * Decode for each line to End, and lines within it depend on each other, since one without data
 * takes that of the line before. The single tests after the table cover key views, release,
 * restart, end marks, repair of broken UTF-8 and LostEvents, which needs no decoder.
 */
#include "pkg/bpftrace/answer_decoder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/utf8/utf8.hpp"
#include "support/fake_bpftrace.hpp"

namespace kestrix::bpftrace {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

// The variables every answer below is read for, and how its dumps end. The names are those of
// the scripts the lines were printed by.
const WantedVar kAnswerWanted[] = {
    {"a", VarKind::kNumber},
    {"m", VarKind::kNumberMap},
    {"h", VarKind::kHistogram},
    {"hm", VarKind::kHistogramMap},
    {"big", VarKind::kNumber},
    {"neg", VarKind::kNumber},
    {"st", VarKind::kStats},
    {"stm", VarKind::kStatsMap},
    // Read from a script rather than defined: the form bpftrace prints decides.
    {"g", VarKind::kNumber, true},
    {"gm", VarKind::kNumberMap, true},
    {"gs", VarKind::kStats, true},
};
// Both markers include their line feed, so a printf of "kestrix-dump-end" without one is ordinary
// output. The last scalar is named without the "@" that the printed member carries.
const DumpMarks kAnswerEnd{.beginMarker = "kestrix-dump-begin\n",
                           .endMarker = "kestrix-dump-end\n",
                           .lastScalar = "zz_end"};

// A decoded line as one text, so that whole answers can be compared.
std::string RenderLine(const AnswerLine& line) {
  // Indexed by the numeric value of LineKind, so the words must stand in the order of the
  // enumerators, and a new kind needs its word at the matching place. "script: " brings its own
  // separator because the message is appended to it directly.
  static const char* const kKinds[] = {"variables", "printf",   "lost",  "dump-begin",
                                       "dump-end",  "script: ", "other", "error"};
  std::string out = kKinds[static_cast<int>(line.kind)];
  // Placed before the variables, so a line that holds the terminator along with others reads
  // "variables (end) @a=0/a:1;".
  if (line.holdsEndScalar) out += " (end)";
  switch (line.kind) {
    case LineKind::kPrintf:
      // The text is still raw JSON, with its quotes and escapes: the expected form is printf
      // "hi\n" with a backslash and an n, and data that is an array shows its brackets.
      out += " " + std::string(line.printfText);
      break;
    case LineKind::kLostEvents:
      out += " " + std::to_string(line.lostEvents);
      break;
    case LineKind::kOtherType:
      out += " " + std::string(line.type);
      break;
    case LineKind::kScriptMessage:
      // A message that came without a line number renders as "@0", as the runtime_error case
      // expects.
      out += std::string(line.message) + " @" + std::to_string(line.messageLine);
      break;
    case LineKind::kError:
      out += ": " + line.error.message();
      break;
    default:
      break;
  }
  // Each variable reads member=index/name. The member is as printed, with its sign, and the index
  // is the position in the wanted list: "@m" is second in kAnswerWanted and gives "@m=1/m:". "#a"
  // and "@a" both lead to index 0.
  for (const Variable& var : line.variables) {
    out += " " + std::string(var.member) + "=" + std::to_string(var.index) + "/" +
           std::string(var.name) + (var.repaired ? "(repaired)" : "") + ":";
    // An unreadable variable shows the form that was found in place of values; the continue also
    // skips the closing brace, which matches the opening one not yet written.
    if (var.unreadable) {
      out += "unreadable(" + std::string(var.form) + ")";
      continue;
    }
    // The braces are written even around no entries, so an empty map ("@m=1/m:{}") can be told
    // from a scalar without a value ("@a=0/a:").
    if (IsKeyed(var.kind)) out += "{";
    for (const VarValue& value : line.Values(var)) {
      if (IsKeyed(var.kind)) out += "[" + std::string(value.key) + "]";
      // Stats carry a count and a total and have to be handled before the plain numbers below,
      // which would print the total alone.
      if (IsStats(var.kind)) {
        char stats[64];
        // Seventeen significant digits tell any two doubles apart, so a rounding error in the
        // total would show. The count is printed as an integer, since 18446744073709551615 would
        // not survive a trip through a double. At most 20 digits, 24 characters of number and two
        // separators fit the 64 bytes.
        snprintf(stats, sizeof stats, "%llu/%.17g;", static_cast<unsigned long long>(value.count),
                 value.number);
        out += stats;
        continue;
      }
      if (!IsHistogram(var.kind)) {
        char number[32];
        // The same precision shows which double an integer became: 9007199254740993 lies between
        // two doubles and is expected as 9007199254740992.
        snprintf(number, sizeof number, "%.17g;", value.number);
        out += number;
        continue;
      }
      out += "<";
      // A bucket reads (min,max,count), its bounds printed as whole numbers. An overflow bucket
      // has no upper bound, so "-" stands for it and Max is not read: {"min": 400, "count": 1}
      // gives (400,-,1). A missing min gives 0.
      for (const HistBucket& b : line.Buckets(value)) {
        out += "(" + std::to_string(static_cast<int64_t>(b.Min)) + "," +
               (b.Overflow() ? "-" : std::to_string(static_cast<int64_t>(b.Max))) + "," +
               std::to_string(b.Count) + ")";
      }
      out += ">;";
    }
    if (IsKeyed(var.kind)) out += "}";
  }
  return out;
}

// The plain line logger's lines without their time stamps ("2006/01/02 15:04:05 ").
std::vector<std::string> PlainLines(const std::string& text) {
  // Ten characters of date, a space, eight of time and another space.
  constexpr size_t kStampBytes = 20;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line feed runs to the end of the text; start then moves past the size
    // and ends the loop. An empty text gives no lines at all, which is what the cases with an
    // empty plain list compare with.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // A line shorter than a stamp is kept whole, so that unexpected output shows up in the
    // comparison instead of being cut away.
    lines.push_back(line.size() >= kStampBytes ? line.substr(kStampBytes) : line);
    start = end + 1;
  }
  return lines;
}

// Decodes one answer's lines as the collector does, each in a buffer with readable bytes after
// it, as the line reader leaves them.
std::vector<std::string> DecodeAll(AnswerDecoder& decoder, const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  // One Begin for the whole list: the lines form a single answer, and a line such as "null" can
  // draw on the one before it.
  decoder.Begin();
  std::string buffer;
  for (const std::string& line : lines) {
    // Comes before the buffer is rewritten, because the last decoded line can hold views into it.
    // On the first turn there is no line yet to release.
    decoder.ReleaseLine();
    // The line feed and 64 more bytes follow the line, so the 64 bytes of room announced to Decode
    // are really there. They are no JSON, so a decoder that took them for part of the line would
    // give a different result.
    buffer = line + "\n" + std::string(64, 'x');
    // Rendered to a string of its own at once, as the decoded line does not outlast the next
    // turn's change of the buffer.
    out.push_back(RenderLine(decoder.Decode(std::string_view(buffer.data(), line.size()), 64)));
  }
  decoder.End(0);
  return out;
}

// One answer and what it must give. The lines go through the same decoder in order, so decoded
// needs exactly one text for each of them, while plain lists the messages of the whole answer in
// the order they are written.
struct AnswerCase {
  std::string name;
  std::vector<std::string> lines;
  std::vector<std::string> decoded;  // RenderLine of each line
  std::vector<std::string> plain;    // what the plain line logger says, without time stamps
};

// gtest finds this function through the namespace of its argument and uses it to show the
// parameter; without it a failure would print the raw bytes of the struct.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

// Holds no state: the decoder and the capture are made afresh inside the test for each way of
// decoding.
class AnswerDecoding : public ::testing::TestWithParam<AnswerCase> {};

// Both ways of decoding - one pass first, and the general decoding alone - give each line as
// expected, and report the same values that do not decode.
TEST_P(AnswerDecoding, BothWaysGiveTheLinesAsExpected) {
  const AnswerCase& c = GetParam();
  for (AnswerDecoder::Paths paths :
       {AnswerDecoder::Paths::kOnePassFirst, AnswerDecoder::Paths::kGeneralOnly}) {
    SCOPED_TRACE(paths == AnswerDecoder::Paths::kOnePassFirst ? "one pass first" : "general");
    // A new capture and a new decoder for each way, so that messages and remembered data of the
    // first run cannot pass for those of the second. The capture is set up before any line is
    // decoded, or the messages would be missed.
    kestrix::testing::StderrCapture plain;
    AnswerDecoder decoder(kAnswerWanted, kAnswerEnd, paths);
    EXPECT_EQ(DecodeAll(decoder, c.lines), c.decoded);
    EXPECT_EQ(PlainLines(plain.Text()), c.plain);
  }
}

// In "variables @h=2/h:<(64,127,53)>;" the member @h is third in kAnswerWanted, hence index 2, and
// has one bucket from 64 to 127 with count 53. Members that are not wanted, such as @av, leave no
// trace. A null number counts as 0 and a null map as empty; a number that does not decode stays
// listed with nothing after its colon, and in a map only the failing entry drops out. The lambda
// at the end names the tests, and gtest needs those names unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerDecoding,
    ::testing::Values(
        // What bpftrace 0.17 prints on SIGUSR1 (every non-empty map, in name order), and 0.23.5
        // through print() in the script's SIGUSR1 probe, followed by its printf marker.
        AnswerCase{"DumpOf017",
                   {R"({"type": "map", "data": {"@a": 53}})",
                    R"({"type": "hist", "data": {"@h": [{"min": 64, "max": 127, "count": 53}]}})",
                    R"({"type": "map", "data": {"@m": {"bash": 1, "http": 3, "swapper/0": 17}}})",
                    R"({"type": "map", "data": {"@zz_end": 1}})"},
                   {"variables @a=0/a:53;", "variables @h=2/h:<(64,127,53)>;",
                    "variables @m=1/m:{[bash]1;[http]3;[swapper/0]17;}", "variables (end)"},
                   {}},
        AnswerCase{
            "DumpOf023",
            {R"({"type": "map", "data": {"@a": 73}})",
             R"({"type": "map", "data": {"@m": {"podman.postinst": 1, "as": 4}}})",
             R"({"type": "printf", "data": "kestrix-dump-end\n"})"},
            {"variables @a=0/a:73;", "variables @m=1/m:{[podman.postinst]1;[as]4;}", "dump-end"},
            {}},
        // The extremes of u64 and s64, as both versions print them: numbers beyond what a
        // double holds exactly, taken to the nearest double.
        AnswerCase{"IntegerExtremes",
                   {R"({"type": "map", "data": {"@big": 18446744073709551615}})",
                    R"({"type": "map", "data": {"@neg": -9223372036854775808}})"},
                   {"variables @big=4/big:1.8446744073709552e+19;",
                    "variables @neg=5/neg:-9.2233720368547758e+18;"},
                   {}},
        // The same as strings, as bpftrace prints integers a double cannot hold.
        AnswerCase{
            "IntegersAsStrings",
            {R"({"type": "map", "data": {"@big": "18446744073709551615", )"
             R"("@neg": "-9223372036854775808", "@m": {"k": "9007199254740993"}}})",
             R"({"type": "hist", "data": {"@h": [{"min": "0", "max": "1", )"
             R"("count": "18446744073709551615"}]}})"},
            {"variables @big=4/big:1.8446744073709552e+19; @neg=5/neg:-9.2233720368547758e+18; "
             "@m=1/m:{[k]9007199254740992;}",
             "variables @h=2/h:<(0,1,18446744073709551615)>;"},
            {}},
        // Zeroed histograms print as empty arrays (0.17 and 0.23.5 alike); an empty map as {}.
        AnswerCase{"EmptyValues",
                   {R"({"type": "hist", "data": {"@h": []}})",
                    R"({"type": "hist", "data": {"@hm": {"k": []}}})",
                    R"({"type": "map", "data": {"@m": {}}})"},
                   {"variables @h=2/h:<>;", "variables @hm=3/hm:{[k]<>;}", "variables @m=1/m:{}"},
                   {}},
        AnswerCase{"NullValues",
                   {R"({"type": "map", "data": {"@a": null, "@m": null, "@h": null, )"
                    R"("@hm": {"k": null}}})"},
                   {"variables @a=0/a:0; @m=1/m:{} @h=2/h:<>; @hm=3/hm:{[k]<>;}"},
                   {}},
        AnswerCase{"LostEvents",
                   {R"({"type": "lost_events", "data": {"events": 442645}})",
                    R"({"type": "lost_events", "data": {"events": "18446744073709551615"}})",
                    R"({"type": "lost_events", "data": {"events": 3, "cpu": 1}, "time": 12})",
                    R"({"type": "lost_events", "data": {"events": -1}})"},
                   {"lost 442645", "lost 18446744073709551615", "lost 3",
                    "error: \"events\" -1 is not a non-negative integer"},
                   {}},
        AnswerCase{"ExtraMembers",
                   {R"({"type": "attached_probes", "data": {"probes": 2}, "count": 2})",
                    R"({"time": "12:00:01", "type": "map", "data": {"@a": 1}})",
                    R"({"type": "map", "data": {"@a": 2}, "cpu": 0})"},
                   {"other attached_probes", "variables @a=0/a:1;", "variables @a=0/a:2;"},
                   {}},
        AnswerCase{
            "OtherTypes",
            {R"({"type": "stats", "data": {"@av": 7}})", R"({"type": "printf", "data": "hi\n"})",
             R"({"type": "map", "data": {"@tup": [1,"x"], "@str": "abc"}})",
             R"({"type": "time", "data": "15:52:01\n"})", R"({"type": "attached_probes"})", ""},
            {"variables", R"(printf "hi\n")", "variables", R"(printf "15:52:01\n")",
             "other attached_probes", "error: Empty: no JSON found"},
            {}},
        // stats() and avg() print "stats" lines (0.17 to 0.27 alike): a count with its total,
        // or a bare number.
        AnswerCase{
            "Stats",
            {R"({"type": "stats", "data": {"@st": {"count": 8587, "average": 12226, )"
             R"("total": 104990766}}})",
             R"({"type": "stats", "data": {"@stm": {"cc1": {"count": 3, "average": 2, )"
             R"("total": 6}, "sh": {"count": "18446744073709551615", "total": -4}}}})",
             R"({"type": "stats", "data": {"@st": {"count": -1, "total": 1}}})"},
            {"variables @st=6/st:8587/104990766;",
             "variables @stm=7/stm:{[cc1]3/6;[sh]18446744073709551615/-4;}", "variables @st=6/st:"},
            {R"(cannot unmarshal {"count": -1, "total": 1} into stats: "count" -1 is not )"
             "a non-negative integer"}},
        // What a script reports itself: bpftrace 0.23 to 0.27 print these without "data".
        AnswerCase{
            "ScriptMessages",
            {R"({"type": "errorf", "msg": "bad 1", "filename": "s.bt", "line": 9, "col": 19})",
             R"({"type": "warnf", "msg": "warn 2", "filename": "s.bt", "line": 9, "col": 40})",
             R"({"type": "helper_error", "msg": "Map full; can't update element", )"
             R"("helper": "map_update_elem", "retcode": -7, "line": 2, "col": 47})",
             R"({"type": "runtime_error", "msg": "division by zero"})"},
            {"script: bad 1 @9", "script: warn 2 @9", "script: Map full; can't update element @2",
             "script: division by zero @0"},
            {}},
        // Variables read from a script: the form bpftrace prints wins over the one the script
        // suggested, and a form that cannot be served makes the variable unreadable, with no
        // value and nothing on the plain line logger.
        AnswerCase{"VariablesReadFromTheScript",
                   {R"({"type": "map", "data": {"@g": true, "@gm": {"a": false, "b": 3}}})",
                    R"({"type": "hist", "data": {"@g": [{"min": 0, "max": 1, "count": 2}, )"
                    R"({"min": 400, "count": 1}], "@gm": {"k": [{"max": -1, "count": 1}]}}})",
                    R"({"type": "stats", "data": {"@g": 5, "@gm": {"k": 6}, )"
                    R"("@gs": {"count": 2, "average": 3, "total": 6}}})",
                    R"({"type": "tseries", "data": {"@g": [{"interval_start": "x", "value": 1}, )"
                    R"({"interval_start": "y", "value": 2}, {"interval_start": "z", "value": 3}], )"
                    R"("@gm": {"k": [{"interval_start": "x", "value": 7}]}}})",
                    R"({"type": "map", "data": {"@g": {"a": 1, "b": "x"}, "@gm": {"1": "sh"}, )"
                    R"("@gs": [1, "x"]}})"},
                   {"variables @g=8/g:1; @gm=9/gm:{[a]0;[b]3;}",
                    "variables @g=8/g:<(0,1,2)(400,-,1)>; @gm=9/gm:{[k]<(0,-1,1)>;}",
                    "variables @g=8/g:5; @gm=9/gm:{[k]6;} @gs=10/gs:2/6;",
                    "variables @g=8/g:2; @gm=9/gm:{}",
                    "variables @g=8/g:unreadable(a record) @gm=9/gm:unreadable(text) "
                    "@gs=10/gs:unreadable(a tuple)"},
                   {}},
        // bpftrace 0.17 escapes every byte that is not ASCII in a string as \uffffffXX, which
        // reads as U+FFFF followed by text; 0.23.5 escapes the backslash again in a key.
        AnswerCase{"KeysAsBpftraceEscapesThem",
                   {R"({"type": "map", "data": {"@m": {"bad\uffffffff\ufffffffename": 1, )"
                    R"("caf\uffffffc3\uffffffa9": 1}}})",
                    R"({"type": "map", "data": {"@m": {"caf\\uffffffc3\\uffffffa9": 1}}})"},
                   {"variables @m=1/m:{[bad\xef\xbf\xbf"
                    "ffff\xef\xbf\xbf"
                    "fffename]1;[caf\xef\xbf\xbf"
                    "ffc3\xef\xbf\xbf"
                    "ffa9]1;}",
                    "variables @m=1/m:{[caf\\uffffffc3\\uffffffa9]1;}"},
                   {}},
        AnswerCase{"TerminatorAmongOtherMembers",
                   {R"({"type": "map", "data": {"@a": 1, "@zz_end": 1, "@neg": 2}})"},
                   {"variables (end) @a=0/a:1; @neg=5/neg:2;"},
                   {}},
        AnswerCase{"PrintfThatIsNotTheMarker",
                   {R"({"type": "printf", "data": "kestrix-dump-end"})",
                    R"({"type": "printf", "data": ["kestrix-dump-end\n"]})",
                    R"({"type": "time", "data": "kestrix-dump-end\n"})",
                    R"({"type": "printf", "data": "kestrix-dump-begin\n" })",
                    R"({"type": "printf", "data": "kestrix-dump-end\n" })"},
                   {R"(printf "kestrix-dump-end")", R"(printf ["kestrix-dump-end\n"])",
                    R"(printf "kestrix-dump-end\n")", "dump-begin", "dump-end"},
                   {}},
        AnswerCase{"LinesWithoutDataTakeThePreviousOne",
                   {R"({"type": "map", "data": {"@a": 1, "@m": {"k": 2}}})", "null",
                    R"({"type": "hist"})", R"({"type": "printf"})"},
                   {"variables @a=0/a:1; @m=1/m:{[k]2;}", "variables @a=0/a:1; @m=1/m:{[k]2;}",
                    "variables @a=0/a:1; @m=1/m:{[k]2;}", R"(printf {"@a": 1, "@m": {"k": 2}})"},
                   {}},
        AnswerCase{
            "FirstMapLineWithoutData", {R"({"type": "map"})"}, {"error: Empty: no JSON found"}, {}},
        AnswerCase{"RepeatedMemberKeepsItsLastValue",
                   {R"({"type": "map", "data": {"@a": 1, "@m": {"k": 1}, "@a": 2}})",
                    R"({"type": "map", "data": {"@a": 1, "#a": 3, "": 4}})"},
                   {"variables @a=0/a:2; @m=1/m:{[k]1;}", "variables @a=0/a:1; #a=0/a:3;"},
                   {}},
        AnswerCase{
            "ValuesThatDoNotDecode",
            {R"({"type": "map", "data": {"@a": {"x": 1}, "@m": 5, "@big": 1e400}})",
             R"({"type": "map", "data": {"@m": {"x": 1, "y": "z", "w": 2}}})",
             R"({"type": "hist", "data": {"@h": [{"max": 1, "count": -1}], )"
             R"("@hm": {"a": [1], "b": [{"max": 2, "count": 1}]}}})"},
            {"variables @a=0/a: @m=1/m:{} @big=4/big:", "variables @m=1/m:{[x]1;[w]2;}",
             "variables @h=2/h: @hm=3/hm:{[b]<(0,2,1)>;}"},
            {R"(cannot unmarshal {"x": 1} into a number: expected a number, found an object)",
             "cannot unmarshal 5 into a map: expected a JSON object, found a number",
             "cannot unmarshal 1e400 into a number: number 1e400 is malformed or out of range",
             R"(cannot unmarshal "z" into a number: expected a number, found a string)",
             R"(cannot unmarshal [{"max": 1, "count": -1}] into a histogram: bucket count -1 )"
             "is not a non-negative integer",
             "cannot unmarshal [1] into a histogram: bucket 0 is a number, not an object"}},
        AnswerCase{"DataThatIsNotAnObject",
                   {R"({"type": "map", "data": [1, 2]})", R"({"type": 5})", "not json"},
                   {"error: expected a JSON object, found an array",
                    "error: \"type\" must be a string, found a number",
                    "error: Problem while parsing an atom starting with the letter 'n'"},
                   {}},
        // Bytes that are not UTF-8 cost only themselves: the rest of the map and every other
        // variable are read, and only the variables they were in are marked.
        AnswerCase{
            "BytesThatAreNotUtf8",
            {"{\"type\": \"map\", \"data\": {\"@m\": {\"caf\xc3\": 1, \"ok\": 2, \"\xff\xfe\": 3}, "
             "\"@a\": 4}}",
             "{\"type\": \"map\", \"data\": {\"@x\": {\"\xff\": 1}, \"@a\": 5}}",
             "{\"type\": \"printf\", \"data\": \"caf\xe9\\n\"}",
             "{\"type\": \"hist\", \"data\": {\"@hm\": {\"\xf0\x9f\x98\": [{\"max\": 1, \"count\": "
             "2}]}}}",
             "not json \xff"},
            {"variables @m=1/m(repaired):{[caf\xef\xbf\xbd]1;[ok]2;[\xef\xbf\xbd\xef\xbf\xbd]3;} "
             "@a=0/a:4;",
             "variables @a=0/a:5;", "printf \"caf\xef\xbf\xbd\\n\"",
             "variables @hm=3/hm(repaired):{[\xef\xbf\xbd]<(0,1,2)>;}",
             "error: Problem while parsing an atom starting with the letter 'n'"},
            {}},
        // A key whose escapes cannot be read costs its own entry only.
        AnswerCase{
            "KeysWhoseEscapesCannotBeRead",
            {R"({"type": "map", "data": {"@m": {"\ud800": 1, "bad\q": 2, "ok": 3}, "@a": 4}})"},
            {"variables @m=1/m(repaired):{[\xef\xbf\xbd]1;[ok]3;} @a=0/a:4;"},
            {}}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

// Fails if the one pass copies its keys. It also shows the price of not copying: the buffer has to
// stay unchanged for as long as the keys are in use.
TEST(AnswerDecoder, KeysOfALineReadInOnePassAreViewsIntoIt) {
  AnswerDecoder decoder(kAnswerWanted, kAnswerEnd);
  // The 64 spaces are the readable room promised to Decode; the view below leaves them out of the
  // line itself.
  std::string buffer = R"({"type": "map", "data": {"@m": {"bash": 24}}})" + std::string(64, ' ');
  std::string_view text(buffer.data(), buffer.size() - 64);
  decoder.Begin();
  const AnswerLine& line = decoder.Decode(text, 64);
  // Asserted rather than expected, because the lines below index the first variable and its first
  // value.
  ASSERT_EQ(line.variables.size(), 1u);
  ASSERT_EQ(line.Values(line.variables[0]).size(), 1u);
  std::string_view key = line.Values(line.variables[0])[0].key;
  EXPECT_EQ(key, "bash");
  // The key must begin inside the line's own bytes. Comparing addresses is what tells a view from
  // a copy, since the text would be equal in both cases.
  EXPECT_GE(key.data(), text.data());
  EXPECT_LT(key.data(), text.data() + text.size());
}

TEST(AnswerDecoder, ReleasedLineMayBeOverwritten) {
  // The reader reads the next line where the last one lay: once released, a line without data
  // still gets the last one's.
  AnswerDecoder decoder(kAnswerWanted, kAnswerEnd);
  decoder.Begin();
  std::string buffer = R"({"type": "map", "data": {"@a": 7}})";
  ASSERT_EQ(RenderLine(decoder.Decode(buffer, 0)), "variables @a=0/a:7;");
  buffer.assign(64, 'z');
  decoder.ReleaseLine();
  // "null" is valid JSON with neither a type nor data, so both have to come from the line before.
  buffer.assign("null");
  EXPECT_EQ(RenderLine(decoder.Decode(buffer, 0)), "variables @a=0/a:7;");
}

// Within one answer a line without data repeats the last one's. After End and a new Begin the same
// kind of line is treated as the first of its answer and gives the error a first line gets.
TEST(AnswerDecoder, EachAnswerStartsAfresh) {
  AnswerDecoder decoder(kAnswerWanted, kAnswerEnd);
  decoder.Begin();
  EXPECT_EQ(RenderLine(decoder.Decode(R"({"type": "map", "data": {"@a": 7}})", 0)),
            "variables @a=0/a:7;");
  decoder.End(1024);
  decoder.Begin();
  // No record from the last answer: nothing to decode.
  EXPECT_EQ(RenderLine(decoder.Decode(R"({"type": "map"})", 0)), "error: Empty: no JSON found");
}

// With default marks, the name and the printf that end a dump elsewhere in these tests are
// ordinary: zz_end is served as a variable, without "(end)", and the marker text comes out as a
// printf.
TEST(AnswerDecoder, WithoutMarksNothingEndsADump) {
  const WantedVar wanted[] = {{"zz_end", VarKind::kNumber}};
  AnswerDecoder decoder(wanted, DumpMarks{});
  decoder.Begin();
  EXPECT_EQ(RenderLine(decoder.Decode(R"({"type": "map", "data": {"@zz_end": 1}})", 0)),
            "variables @zz_end=0/zz_end:1;");
  EXPECT_EQ(RenderLine(decoder.Decode(R"({"type": "printf", "data": "kestrix-dump-end\n"})", 0)),
            R"(printf "kestrix-dump-end\n")");
}

// Being on the wanted list does not make the terminator a variable: it only sets the end flag. It
// still takes up its place there, so "a" keeps index 1.
TEST(AnswerDecoder, TheLastScalarIsNeverAVariable) {
  const WantedVar wanted[] = {{"zz_end", VarKind::kNumber}, {"a", VarKind::kNumber}};
  AnswerDecoder decoder(wanted,
                        DumpMarks{.beginMarker = "", .endMarker = "", .lastScalar = "zz_end"});
  decoder.Begin();
  EXPECT_EQ(RenderLine(decoder.Decode(R"({"type": "map", "data": {"@a": 1, "@zz_end": 1}})", 0)),
            "variables (end) @a=1/a:1;");
}

TEST(AnswerDecoder, ARepairedMapIsServedWhole) {
  // A map of many keys, one of which is not UTF-8, then another variable on a later line.
  std::string line = R"({"type": "map", "data": {"@m": {)";
  for (int i = 0; i < 1000; ++i) {
    // Builds the keys comm0 to comm999, each with its own number as value. Entry 500 has the bytes
    // C0 and AF, which are not valid UTF-8, between "comm" and "500". The first entry takes no
    // comma.
    line += (i ? ", \"" : "\"") + std::string(i == 500 ? "comm\xc0\xaf" : "comm") +
            std::to_string(i) + "\": " + std::to_string(i);
  }
  // Closes the map, the data and the record.
  line += "}}}";
  kestrix::testing::StderrCapture plain;
  AnswerDecoder decoder(kAnswerWanted, kAnswerEnd);
  decoder.Begin();
  // No readable bytes are promised after the line, unlike in the table, where 64 are.
  const AnswerLine& decoded = decoder.Decode(line, 0);
  ASSERT_EQ(decoded.kind, LineKind::kVariables);
  ASSERT_EQ(decoded.variables.size(), 1u);
  // The mark belongs to the variable as a whole, even though one key in a thousand was changed.
  EXPECT_TRUE(decoded.variables[0].repaired);
  std::span<const VarValue> values = decoded.Values(decoded.variables[0]);
  ASSERT_EQ(values.size(), 1000u);
  // Every value must equal its position, which shows that no entry was lost or moved around the
  // broken one.
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i].number, static_cast<double>(i));
    std::string_view key = values[i].key;
    uint32_t codePoint = 0;
    for (size_t at = 0; at < key.size();) {
      size_t n = utf8::DecodeRune(key, at, codePoint);
      // Besides reporting the bad key, this stops the test when no byte was taken; the loop would
      // otherwise never advance.
      ASSERT_NE(n, 0u) << "key " << i << " is not valid UTF-8";
      at += n;
    }
  }
  // Each invalid byte becomes a U+FFFD of its own, so C0 AF turns into two. The literal is split
  // because the digits of "500" would otherwise be read as part of the hex escape before them.
  EXPECT_EQ(values[500].key,
            "comm\xef\xbf\xbd\xef\xbf\xbd"
            "500");
  // Done after the last use of the values above. The next line must then come out without
  // "(repaired)": the mark does not carry over.
  decoder.ReleaseLine();
  EXPECT_EQ(RenderLine(decoder.Decode(R"({"type": "map", "data": {"@a": 1}})", 0)),
            "variables @a=0/a:1;");
  // A repair is told by the mark alone; nothing is written to standard error.
  EXPECT_EQ(plain.Text(), "");
}

// Works on the text of a single line without a decoder. Zero events is a value and differs from no
// value, a count may be a string up to the largest 64-bit number, and the order of the members
// does not matter.
TEST(AnswerDecoder, LostEventsOutsideAnAnswer) {
  EXPECT_THAT(LostEvents(R"({"type": "lost_events", "data": {"events": 27}})"), Optional(27u));
  EXPECT_THAT(LostEvents(R"({"type":"lost_events","data":{"events":"18446744073709551615"}})"),
              Optional(UINT64_MAX));
  EXPECT_THAT(LostEvents(R"({"data": {"events": 0}, "type": "lost_events", "count": 1})"),
              Optional(0u));
  // Texts that must give no count although most of them hold the word lost_events: another type, a
  // member of that name, a negative count, data that is no object, text after the record, and no
  // JSON at all. Within an answer the negative count gives an error line instead.
  for (const char* other : {
           R"({"type": "printf", "data": "lost_events"})",
           R"({"type": "map", "data": {"@lost_events": 3}})",
           R"({"type": "lost_events", "data": {"events": -3}})",
           R"({"type": "lost_events", "data": [3]})",
           R"({"type": "lost_events", "data": {"events": 3}} trailing)",
           "lost_events",
           "",
       }) {
    EXPECT_EQ(LostEvents(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace kestrix::bpftrace
