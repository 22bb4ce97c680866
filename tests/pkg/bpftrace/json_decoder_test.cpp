/*
 * Feeds JSON text to a JsonDecoder, one call per kind of data, and compares the returned error and
 * the filled result with what is expected. The error converts to true on failure, so !err means
 * success. Results go into an object the caller passes in, and many cases fill it beforehand,
 * which shows whether a call overwrote, kept or cleared what was there. DecodeOutput splits a
 * whole line into a type and raw data text; the other calls take the text of a single value, such
 * as that data. The tables pair accepted input with near misses at the limits of 64-bit integers
 * and doubles.
 */
#include "pkg/bpftrace/json_decoder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrix::bpftrace {
namespace {

using ::testing::HasSubstr;

// One line for DecodeOutput and the record expected after it. Type and data are compared for
// failing lines too, so those rows must name the values the record held before the call.
struct OutputCase {
  std::string name;
  std::string line;
  bool ok;
  std::string type;  // after decoding into {Type: "prev", Data: {"p":1}}
  // Raw JSON text, not a decoded value: a string keeps its quotes and escapes, and null is the
  // four letters. Space around the value is dropped, but space inside it is kept.
  std::string data;
};

class OutputDecoding : public ::testing::TestWithParam<OutputCase> {};

// The record starts out filled because a line may carry only one of the two members. {"data": 5}
// must give type "prev" with data 5, and a line that fails must leave both as they were.
TEST_P(OutputDecoding, DecodesIntoTheLoopRecord) {
  const OutputCase& c = GetParam();
  JsonDecoder decoder;
  Output out{"prev", R"({"p":1})"};
  // The same record serves as input and output. In FailureLateInLineChangesNothing both members
  // are well formed and only the comma after them is wrong, so a decoder that stored members as it
  // met them would leave "new" and 1 here.
  errors::Error err = decoder.DecodeOutput(c.line, out);
  EXPECT_EQ(!err, c.ok) << err.message();
  EXPECT_EQ(out.Type, c.type);
  EXPECT_EQ(out.Data, c.data);
}

// Must stay the same text as the data the test body puts in its record; if the two differ, the
// rows that expect unchanged data fail.
const char* kPrevData = R"({"p":1})";

// The name of each row becomes part of the test's name, so it must be unique within the table and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputDecoding,
    ::testing::Values(
        OutputCase{"Map", R"({"type": "map", "data": {"@c": {"bash": 24}}})", true, "map",
                   R"({"@c": {"bash": 24}})"},
        OutputCase{"DataKeptByteForByte", R"({"type":"hist","data":[ {"min": 4, "max":7} ,1]})",
                   true, "hist", R"([ {"min": 4, "max":7} ,1])"},
        OutputCase{"ScalarData", R"({"type": "printf", "data": "a\"b\n"})", true, "printf",
                   R"("a\"b\n")"},
        OutputCase{"NumberDataWithSpaces", R"({"data": 5 , "type": "x"})", true, "x", "5"},
        OutputCase{"MissingTypeKeepsPrevious", R"({"data": 5})", true, "prev", "5"},
        OutputCase{"MissingDataKeepsPrevious", R"({"type": "map"})", true, "map", kPrevData},
        OutputCase{"NullLineChangesNothing", "null", true, "prev", kPrevData},
        OutputCase{"EmptyObjectChangesNothing", "{}", true, "prev", kPrevData},
        OutputCase{"NullTypeChangesNothing", R"({"type": null})", true, "prev", kPrevData},
        OutputCase{"NullDataKeptAsText", R"({"type": "map", "data": null})", true, "map", "null"},
        OutputCase{"EscapedType", R"({"type": "m\u0061p"})", true, "map", kPrevData},
        // Members beside "type" and "data", as some bpftrace versions print them.
        OutputCase{"AttachedProbesWithCount",
                   R"({"type": "attached_probes", "data": {"probes": 2}, "count": 2})", true,
                   "attached_probes", R"({"probes": 2})"},
        OutputCase{"UnknownMembersIgnored", R"({"x": [1, {"y": 2}], "type": "t", "z": 1})", true,
                   "t", kPrevData},
        OutputCase{"LastRepeatedMemberWins", R"({"type": "a", "type": "b"})", true, "b", kPrevData},
        OutputCase{"LeadingAndTrailingSpace", R"(  {"type": "t"}  )", true, "t", kPrevData},
        OutputCase{"Empty", "", false, "prev", kPrevData},
        OutputCase{"PlainText", "Attaching 2 probes...", false, "prev", kPrevData},
        OutputCase{"String", R"("map")", false, "prev", kPrevData},
        OutputCase{"Array", R"([{"type": "map"}])", false, "prev", kPrevData},
        OutputCase{"Number", "5", false, "prev", kPrevData},
        OutputCase{"NumberType", R"({"type": 5, "data": 1})", false, "prev", kPrevData},
        OutputCase{"TrailingContent", R"({"type": "map"} x)", false, "prev", kPrevData},
        OutputCase{"SecondObject", R"({"type": "map"} {"type": "hist"})", false, "prev", kPrevData},
        OutputCase{"MissingComma", R"({"type": "a" "data": 1})", false, "prev", kPrevData},
        OutputCase{"Unterminated", R"({"type": "map", "data": {"@c": 1})", false, "prev",
                   kPrevData},
        OutputCase{"FailureLateInLineChangesNothing", R"({"type": "new", "data": 1,})", false,
                   "prev", kPrevData},
        OutputCase{"BadNull", "nul", false, "prev", kPrevData}),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return info.param.name; });

// The expected count is compared only when ok is true; the 0 in failing rows is a filler.
struct ProbesCase {
  std::string data;
  bool ok;
  int64_t probes;
};

// A missing or null "probes" counts as 0, while a present one must be written as an integer that
// fits int64_t. 9223372036854775807 passes and one more fails; 2.0 fails despite its whole value,
// and so does the quoted "2", although DecodeLostEvents takes quoted digits.
TEST(JsonDecoder, AttachedProbes) {
  const ProbesCase cases[] = {
      {R"({"probes": 2})", true, 2},
      {R"({"probes": 0})", true, 0},
      {R"({"probes": -3})", true, -3},
      {R"({})", true, 0},
      {"null", true, 0},
      {R"({"probes": null})", true, 0},
      {R"({"other": "x", "probes": 7})", true, 7},
      {R"({"probes": 9223372036854775807})", true, INT64_MAX},
      {R"({"probes": 9223372036854775808})", false, 0},
      {R"({"probes": 2.5})", false, 0},
      {R"({"probes": 2.0})", false, 0},
      {R"({"probes": "2"})", false, 0},
      {R"([2])", false, 0},
      {R"("x")", false, 0},
      {"", false, 0},
  };
  for (const ProbesCase& c : cases) {
    JsonDecoder decoder;
    // Declared anew for each row, so the 0 expected for {} or null cannot be left over from the
    // row before.
    AttachedProbesData probes;
    errors::Error err = decoder.DecodeAttachedProbes(c.data, probes);
    EXPECT_EQ(!err, c.ok) << c.data << ": " << err.message();
    if (c.ok) {
      EXPECT_EQ(probes.Probes, c.probes) << c.data;
    }
  }
}

// For rows that fail, only the error text is checked. An empty error string matches any text, so
// such a row leaves the wording open.
struct HistCase {
  std::string json;
  bool ok;
  std::vector<HistBucket> buckets;
  std::string error;  // a part of the error text
};

TEST(JsonDecoder, HistBuckets) {
  const HistCase cases[] = {
      {R"([{"min": 4, "max": 7, "count": 1}, {"min": 8, "max": 15, "count": 3}])",
       true,
       {{4, 7, 1}, {8, 15, 3}},
       ""},
      {"[]", true, {}, ""},
      {"null", true, {}, ""},
      {R"([null, {"max": 2}])", true, {{0, 0, 0}, {0, 2, 0}}, ""},
      {R"([{"count": null, "max": null, "min": null, "x": "y"}])", true, {{0, 0, 0}}, ""},
      {R"([{"max": 1.5e3, "count": 18446744073709551615}])", true, {{0, 1500, UINT64_MAX}}, ""},
      {R"([{"max": -2, "min": -4, "count": 0}])", true, {{-4, -2, 0}}, ""},
      {R"([{"count": -1}])", false, {}, "bucket count -1 is not a non-negative integer"},
      {R"([{"count": 1.5}])", false, {}, "bucket count 1.5 is not a non-negative integer"},
      {R"([{"count": 1e2}])", false, {}, "not a non-negative integer"},
      {R"([{"count": "x"}])", false, {}, "bucket count \"x\" is not a non-negative integer"},
      {R"([{"count": "-1"}])", false, {}, "not a non-negative integer"},
      {R"([{"count": "1.5"}])", false, {}, "not a non-negative integer"},
      {R"([{"count": "18446744073709551616"}])", false, {}, "not a non-negative integer"},
      {R"([{"count": 18446744073709551616}])", false, {}, "not a non-negative integer"},
      {R"([{"max": "7x"}])", false, {}, "bucket \"max\" \"7x\""},
      // Integers a double cannot hold, as bpftrace prints them.
      {R"([{"min": "-9223372036854775808", "max": "7", "count": "18446744073709551615"}])",
       true,
       {{-9223372036854775808.0, 7, UINT64_MAX}},
       ""},
      {R"([{"min": 1e400}])", false, {}, "bucket \"min\" 1e400"},
      {R"([1])", false, {}, "bucket 0 is a number, not an object"},
      {R"({"max": 1})", false, {}, "expected an array of buckets, found an object"},
      {R"(5)", false, {}, "expected an array of buckets, found a number"},
      {R"([{"max": 1}] [])", false, {}, ""},
  };
  for (const HistCase& c : cases) {
    JsonDecoder decoder;
    // The bucket of nines is there to be removed: "[]" and "null" must leave the vector empty, and
    // other input must replace its content, not append to it.
    std::vector<HistBucket> buckets{{9, 9, 9}};
    errors::Error err = decoder.DecodeHistBuckets(c.json, buckets);
    EXPECT_EQ(!err, c.ok) << c.json << ": " << err.message();
    EXPECT_THAT(err.message(), HasSubstr(c.error)) << c.json;
    if (!c.ok) continue;
    // Stops the test on a wrong size, since the loop below indexes both vectors by the size of the
    // first.
    ASSERT_EQ(buckets.size(), c.buckets.size()) << c.json;
    for (size_t i = 0; i < buckets.size(); ++i) {
      EXPECT_EQ(buckets[i].Min, c.buckets[i].Min) << c.json;
      EXPECT_EQ(buckets[i].Max, c.buckets[i].Max) << c.json;
      EXPECT_EQ(buckets[i].Count, c.buckets[i].Count) << c.json;
    }
  }
}

TEST(JsonDecoder, Numbers) {
  struct Case {
    std::string json;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {"5", true, 5},
      {"-2.5", true, -2.5},
      {"1e300", true, 1e300},
      {"18446744073709551616", true, 18446744073709551616.0},
      {" 7 ", true, 7},
      {"null", true, 42},  // unchanged
      {"1e400", false, 0},
      {"-1e400", false, 0},
      {R"("5x")", false, 0},
      {R"({"a": 1})", false, 0},
      // Integers a double cannot hold, as bpftrace prints them.
      {R"("18446744073709551615")", true, 18446744073709551615.0},
      {R"( "-9223372036854775808" )", true, -9223372036854775808.0},
      {R"("5")", true, 5},
      {R"("-0")", true, 0},
      {R"("")", false, 0},
      {R"("-")", false, 0},
      {R"("01")", false, 0},
      {R"("1.5")", false, 0},
      {R"("1e3")", false, 0},
      {R"(" 5")", false, 0},
      {R"("\u0035")", false, 0},
      {"[1]", false, 0},
      {"true", false, 0},
      {"01", false, 0},
      {"5 6", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    JsonDecoder decoder;
    // 42 appears in no input, so finding it after "null" shows that the call succeeded without
    // writing the value.
    double value = 42;
    errors::Error err = decoder.DecodeNumber(c.json, value);
    EXPECT_EQ(!err, c.ok) << c.json << ": " << err.message();
    if (c.ok) {
      // Compared exactly. 18446744073709551615 has no double of its own and rounds to
      // 18446744073709551616, for the expected literal as well as for the decoded text. Zero and
      // minus zero compare equal, so the sign of "-0" is not checked.
      EXPECT_EQ(value, c.value) << c.json;
    }
  }
}

TEST(JsonDecoder, MembersKeepOrderAndRawValues) {
  JsonDecoder decoder;
  std::vector<JsonMember> members;
  ASSERT_FALSE(decoder.DecodeMembers(R"({"@a": {"x": 1, "y": [1, 2]}, "@b\u00e9": 5 , "": null, )"
                                     R"("@a": "again", "@h": [{"max": 1}]})",
                                     members));
  // Has to end the test when it fails, because the lines after it index up to 4.
  ASSERT_EQ(members.size(), 5u);
  EXPECT_EQ(members[0].name, "@a");
  EXPECT_EQ(members[0].value, R"({"x": 1, "y": [1, 2]})");
  EXPECT_EQ(members[1].name, "@b\xc3\xa9");
  EXPECT_EQ(members[1].value, "5");
  EXPECT_EQ(members[2].name, "");
  EXPECT_EQ(members[2].value, "null");
  EXPECT_EQ(members[3].name, "@a");
  EXPECT_EQ(members[3].value, R"("again")");
  EXPECT_EQ(members[4].value, R"([{"max": 1}])");
}

// Accepts an unsigned count bare or in quotes, up to UINT64_MAX in both forms. Missing and null
// give 0; negative, fractional and other text is an error.
TEST(JsonDecoder, LostEvents) {
  const struct {
    std::string data;
    bool ok;
    uint64_t events;
  } cases[] = {
      {R"({"events": 27})", true, 27},
      {R"({"events": 18446744073709551615})", true, UINT64_MAX},
      {R"({"events": "18446744073709551615"})", true, UINT64_MAX},
      {R"({"other": [1], "events": 3})", true, 3},
      {R"({})", true, 0},
      {"null", true, 0},
      {R"({"events": null})", true, 0},
      {R"({"events": -1})", false, 0},
      {R"({"events": 2.5})", false, 0},
      {R"({"events": "x"})", false, 0},
      {R"([3])", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    JsonDecoder decoder;
    LostEventsData lost;
    errors::Error err = decoder.DecodeLostEvents(c.data, lost);
    EXPECT_EQ(!err, c.ok) << c.data << ": " << err.message();
    if (c.ok) {
      EXPECT_EQ(lost.Events, c.events) << c.data;
    }
  }
}

// Here the value is unescaped, and null is an error, whereas the number, bucket and member calls
// accept it.
TEST(JsonDecoder, Strings) {
  JsonDecoder decoder;
  std::string text = "stale";
  ASSERT_FALSE(decoder.DecodeString(R"("end\n")", text));
  EXPECT_EQ(text, "end\n");
  ASSERT_FALSE(decoder.DecodeString(R"( "caf\u00e9" )", text));
  EXPECT_EQ(text, "caf\xc3\xa9");
  for (const char* bad : {"", "null", "5", R"(["a"])", R"("a" "b")", R"("a)"}) {
    EXPECT_TRUE(decoder.DecodeString(bad, text)) << bad;
  }
}

TEST(JsonDecoder, MembersWithKeysThatCannotBeRead) {
  // A lone surrogate is repaired as U+FFFD; a key with an escape that cannot be read is left
  // out: each costs its own member only.
  JsonDecoder decoder;
  std::vector<JsonMember> members;
  // Starts at 99 so that a call which never writes the count, or adds to it, is noticed.
  size_t repaired = 99;
  ASSERT_FALSE(decoder.DecodeMembers(
      R"({"a": 1, "b\ud800x": 2, "\udc00": 3, "pair\ud83d\ude00": 4, "bad\q": 5, )"
      R"("short\u12": 6, "z": 7})",
      members, &repaired));
  EXPECT_EQ(repaired, 4u);
  ASSERT_EQ(members.size(), 5u);
  EXPECT_EQ(members[0].name, "a");
  EXPECT_EQ(members[1].name, "b\xef\xbf\xbdx");
  EXPECT_EQ(members[1].value, "2");
  EXPECT_EQ(members[2].name, "\xef\xbf\xbd");
  EXPECT_EQ(members[3].name, "pair\xf0\x9f\x98\x80");
  EXPECT_EQ(members[4].name, "z");
  EXPECT_EQ(members[4].value, "7");
  // A second call with sound keys must set the count back to 0 and not keep the 4.
  ASSERT_FALSE(decoder.DecodeMembers(R"({"a": 1})", members, &repaired));
  EXPECT_EQ(repaired, 0u);
}

// null is a success that yields no members and clears what the vector held. For the failing inputs
// only the error is checked, so nothing here fixes what the vector holds after a failure.
TEST(JsonDecoder, MembersOfNullAndFailures) {
  JsonDecoder decoder;
  std::vector<JsonMember> members{{"stale", "1"}};
  EXPECT_FALSE(decoder.DecodeMembers("null", members));
  EXPECT_TRUE(members.empty());
  for (const char* bad : {"", "[1]", "5", R"("x")", R"({"a": 1,})", R"({"a": 1} 2)", "true"}) {
    EXPECT_TRUE(decoder.DecodeMembers(bad, members)) << bad;
  }
}

// The run of n spaces sits inside the array and so belongs to the data: n = 10 gives 13 bytes, all
// of which must come back. Going from 100000 down to 3 and up to 5000 would show bytes left from a
// longer line.
TEST(JsonDecoder, ReusedAcrossInputsOfEverySize) {
  // One decoder, inputs growing and shrinking: no view of an earlier input leaks into a later
  // result.
  JsonDecoder decoder;
  // Kept across the rounds like the decoder, so each line must fully replace the data of the one
  // before, whether longer or shorter.
  Output out;
  for (size_t n : {10u, 100000u, 3u, 5000u}) {
    std::string data = "[" + std::string(n, ' ') + "1]";
    std::string line = R"({"type": "hist", "data": )" + data + "}";
    ASSERT_FALSE(decoder.DecodeOutput(line, out));
    EXPECT_EQ(out.Data, data);
  }
}

}  // namespace
}  // namespace kestrix::bpftrace
