/*
 * Checks LineDecoder against a second, slower route to the same result. Every case feeds one line
 * of output to Decode and compares the outcome; when the line was decoded, Describe turns the
 * DecodedLine into text and DescribeGenerally builds the same text with JsonDecoder, level by
 * level, so no expected values are written by hand. Both routes look names up in the one Table(),
 * built from Wanted(), and the two description functions must keep the same format to the
 * character. The tests after the cases cover what that text cannot show: where a key's bytes lie,
 * a line with no padding, and a decoder used again after Trim.
 */
#include "pkg/bpftrace/line_decoder.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pkg/bpftrace/json_decoder.hpp"
#include "pkg/bpftrace/var_table.hpp"

namespace kestrix::bpftrace {
namespace {

// The variables every case asks for, and the dump's terminator.
const std::vector<WantedVar>& Wanted() {
  // The order counts: the parameterised test uses a decoded variable's index to look up its name
  // and kind in this list. The four entries cover a number and a histogram, each with and without
  // keys.
  static const std::vector<WantedVar> wanted = {
      {"n", VarKind::kNumber},
      {"h", VarKind::kHistogram},
      {"m", VarKind::kNumberMap},
      {"hm", VarKind::kHistogramMap},
  };
  return wanted;
}

// Names are given here without the "@" that they carry in a line, the terminator's too: "zz_end"
// here is "@zz_end" in the cases and in DescribeGenerally.
const VarTable& Table() {
  static const VarTable table(Wanted(), "zz_end");
  return table;
}

// What one wanted variable holds, as text, so that both decodings can be compared whole.
std::string Describe(const DecodedLine& line) {
  // The data is compared as its raw JSON text, so spaces inside it count. A line holding {"@n": 3,
  // "@zz_end": 1} is described by a first line that closes with " end", then "@n->n: []3.000000".
  std::string out = "type=" + std::string(line.type) + " data=" + std::string(line.data) +
                    (line.holdsEndScalar ? " end" : "") + "\n";
  for (const Variable& var : line.vars) {
    out += std::string(var.member) + "->" + std::string(var.name) + ":";
    // The values of all variables lie in one flat vector, and each variable owns the half-open
    // range from valuesBegin to valuesEnd. An empty map has an empty range and prints nothing
    // after the colon.
    for (size_t i = var.valuesBegin; i < var.valuesEnd; ++i) {
      const VarValue& v = line.values[i];
      // Printed for a variable without keys too: its key is empty, which gives the " []" that
      // DescribeGenerally writes out literally.
      out += " [" + std::string(v.key) + "]";
      if (!IsHistogram(var.kind)) {
        out += std::to_string(v.number);
        continue;
      }
      // Buckets are flat as well, but given as a start and a count. A histogram with no buckets
      // still has its value, so "@h": [] shows as "@h->h: []", unlike an empty map.
      for (uint32_t b = v.bucketsBegin; b < v.bucketsBegin + v.bucketsCount; ++b) {
        const HistBucket& bucket = line.buckets[b];
        out += "(" + std::to_string(bucket.Min) + "," + std::to_string(bucket.Max) + "," +
               std::to_string(bucket.Count) + ")";
      }
    }
    out += "\n";
  }
  return out;
}

// The same description built the general way: the line decoded into an Output, its data split
// into members, and each wanted member's value decoded on its own.
std::string DescribeGenerally(std::string_view text) {
  // One decoder for each level, because the levels are nested: while the members found by
  // dataDecoder are being walked, mapDecoder splits one of them into keys, and valueDecoder reads
  // the values under those.
  JsonDecoder lineDecoder, dataDecoder, mapDecoder, valueDecoder;
  Output out;
  std::vector<JsonMember> members, keys;
  std::vector<HistBucket> buckets;
  // The decoding calls return something that tests false on success, hence EXPECT_FALSE throughout
  // this function.
  EXPECT_FALSE(lineDecoder.DecodeOutput(text, out));
  EXPECT_FALSE(dataDecoder.DecodeMembers(out.Data, members));
  std::string desc = "type=" + out.Type + " data=" + out.Data;
  // The terminator is looked for in a pass of its own, since Describe puts " end" on the first
  // line, before any variable, even where the terminator comes last in the data.
  for (const JsonMember& m : members) {
    if (m.name == "@zz_end") {
      desc += " end";
      break;
    }
  }
  desc += "\n";
  auto value = [&](VarKind kind, std::string_view raw) {
    std::string v;
    if (!IsHistogram(kind)) {
      double d = 0;
      EXPECT_FALSE(valueDecoder.DecodeNumber(raw, d));
      // Numbers are compared as std::to_string prints them, the same on both sides. This keeps the
      // sign of -0 but shows only so many decimals, so a difference in a very small fraction could
      // pass unseen.
      return std::to_string(d);
    }
    EXPECT_FALSE(valueDecoder.DecodeHistBuckets(raw, buckets));
    for (const HistBucket& b : buckets) {
      v += "(" + std::to_string(b.Min) + "," + std::to_string(b.Max) + "," +
           std::to_string(b.Count) + ")";
    }
    return v;
  };
  for (const JsonMember& m : members) {
    bool terminator = false;
    // Members nobody asked for have no entry and are left out, as they must be from the decoder's
    // variables. The flag that Find fills in is not read, as the end has been written above.
    const VarTable::Entry* entry = Table().Find(m.name, terminator);
    if (entry == nullptr) continue;
    desc += std::string(m.name) + "->" + std::string(entry->name) + ":";
    if (!IsKeyed(entry->kind)) {
      desc += " []" + value(entry->kind, m.value);
    } else {
      EXPECT_FALSE(mapDecoder.DecodeMembers(m.value, keys));
      for (const JsonMember& k : keys) {
        desc += " [" + std::string(k.name) + "]" + value(entry->kind, k.value);
      }
    }
    desc += "\n";
  }
  return desc;
}

using Outcome = LineDecoder::Outcome;

struct LineCase {
  // Becomes part of the test's name, so it must be unique among the cases and hold only letters,
  // digits and underscores.
  std::string name;
  std::string line;
  Outcome outcome;  // kDecoded: in one pass, as the general decoding would
};

class LineDecoding : public ::testing::TestWithParam<LineCase> {};

// The outcome is asserted first, and the contents of the decoded line are looked at only for
// kDecoded.
TEST_P(LineDecoding, DecodesWhatTheGeneralDecodingWouldOrLeavesTheLine) {
  const LineCase& c = GetParam();
  // The line as the line reader delivers it: followed by padding, here a stale line's bytes.
  std::string buffer =
      c.line + "\n{\"type\": \"map\", \"data\": {\"@m\": {\"stale\": 1}}}" + std::string(64, 'x');
  // The view stops at the end of the case's own text, and the rest of the buffer is passed as the
  // padding's size. A scan running past the end would meet plausible JSON with a wanted "@m" in
  // it, not harmless filler.
  std::string_view line(buffer.data(), c.line.size());
  // A fresh decoder for each case, so that no case depends on the one before; reuse has its own
  // test below.
  LineDecoder decoder;
  DecodedLine decoded;
  Outcome outcome = decoder.Decode(line, buffer.size() - line.size(), Table(), decoded);
  ASSERT_EQ(outcome, c.outcome);
  if (outcome != Outcome::kDecoded) return;
  EXPECT_EQ(Describe(decoded), DescribeGenerally(c.line));
  for (const Variable& var : decoded.vars) {
    // The index and the repaired flag are not in the text that Describe makes, and the kind only
    // steers its format, so they are checked here.
    EXPECT_EQ(Wanted()[var.index].name, var.name);
    EXPECT_EQ(Wanted()[var.index].kind, var.kind);
    EXPECT_FALSE(var.repaired);
  }
}

// A kGeneral case only checks that the line is left alone. Neighbouring cases mark the borders: a
// wanted member given twice is left, but a bucket's "max" given twice is decoded; the string "0"
// is a number, but "01" is left; 1e400 is left, as it exceeds a double's range. Bytes that are not
// UTF-8 give kNotUtf8 even in a printf line, which would be kGeneral otherwise.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineDecoding,
    ::testing::Values(
        LineCase{"Map", R"({"type": "map", "data": {"@m": {"bash": 24, "sshd": 3}}})",
                 Outcome::kDecoded},
        LineCase{"Scalar", R"({"type": "map", "data": {"@n": 1234567}})", Outcome::kDecoded},
        LineCase{"NumbersOfEveryPlainForm",
                 R"({"type":"map","data":{"@m":{"a":-0,"b":1.5,"c":-2e3,"d":7E-2,"e":0.25,)"
                 R"("f":123456789012345678,"g":-42}}})",
                 Outcome::kDecoded},
        LineCase{"Histogram",
                 R"({"type": "hist", "data": {"@h": [{"min": 0, "max": 1, "count": 2}, )"
                 R"({"min": 2, "max": 3, "count": 0}, null, {"max": 8, "count": null}]}})",
                 Outcome::kDecoded},
        LineCase{"HistogramMap",
                 R"({"type": "hist", "data": {"@hm": {"a": [{"min": 0, "max": 1, "count": 5}],)"
                 R"( "b": [], "c": [{"count": 1, "other": [1, 2], "max": 4}]}}})",
                 Outcome::kDecoded},
        LineCase{"EscapedAndUnicodeKeys",
                 R"({"type": "map", "data": {"@m": {"a\"b": 1, "x\ny": 2, "caf\u00e9": 3, )"
                 R"("ünï": 4, "back\\slash": 5}}})",
                 Outcome::kDecoded},
        // Bytes that are not ASCII as bpftrace 0.17 and 0.23 escape them in a key.
        LineCase{"KeysEscapedByBpftrace",
                 R"({"type": "map", "data": {"@m": {"bad\uffffffff\ufffffffename": 1, )"
                 R"("caf\\uffffffc3\\uffffffa9": 1}}})",
                 Outcome::kDecoded},
        LineCase{"EscapedMemberName", R"({"type": "map", "data": {"\u0040m": {"k": 1}}})",
                 Outcome::kDecoded},
        LineCase{"OthersSteppedOver",
                 R"({"type": "map", "data": {"@other": {"x": [1, {"y": "z"}]}, "@s": "text", )"
                 R"("": 5, "@m": {"k": 1}, "@t": [true, null]}})",
                 Outcome::kDecoded},
        LineCase{"SpaceKeptInData", R"({"type": "map" , "data" : {"@m": {"k": 1}}   })",
                 Outcome::kDecoded},
        LineCase{"UnknownMemberAfterData",
                 R"({"type": "map", "data": {"@m": {"k": 1}}, "extra": [1, 2]})",
                 Outcome::kDecoded},
        LineCase{"EmptyMap", R"({"type": "map", "data": {"@m": {}}})", Outcome::kDecoded},
        LineCase{"NothingWanted", R"({"type": "map", "data": {"@x": 1}})", Outcome::kDecoded},
        LineCase{"EscapedType", R"({"type": "m\u0061p", "data": {"@n": 1}})", Outcome::kDecoded},

        LineCase{"DataBeforeType", R"({"data": {"@n": 1}, "type": "map"})", Outcome::kGeneral},
        LineCase{"WithoutData", R"({"type": "map"})", Outcome::kGeneral},
        LineCase{"DataRepeated", R"({"type": "map", "data": {"@n": 1}, "data": {"@n": 2}})",
                 Outcome::kGeneral},
        LineCase{"TypeRepeated", R"({"type": "map", "data": {"@n": 1}, "type": "hist"})",
                 Outcome::kGeneral},
        LineCase{"MemberRepeated", R"({"type": "map", "data": {"@n": 1, "@n": 2}})",
                 Outcome::kGeneral},
        LineCase{"Printf", R"({"type": "printf", "data": "hello"})", Outcome::kGeneral},
        LineCase{"OtherType", R"({"type": "time", "data": "12:00"})", Outcome::kGeneral},
        LineCase{"NullType", R"({"type": null, "data": {"@n": 1}})", Outcome::kGeneral},
        LineCase{"NullData", R"({"type": "map", "data": null})", Outcome::kGeneral},
        LineCase{"DataNotAnObject", R"({"type": "map", "data": [1]})", Outcome::kGeneral},
        LineCase{"NullNumber", R"({"type": "map", "data": {"@n": null}})", Outcome::kGeneral},
        LineCase{"NumberOutOfRange", R"({"type": "map", "data": {"@m": {"k": 1e400}}})",
                 Outcome::kGeneral},
        // bpftrace's form of an integer a double cannot hold.
        LineCase{"IntegerStrings",
                 R"({"type": "map", "data": {"@m": {"max": "18446744073709551615", )"
                 R"("min": "-9223372036854775808", "zero": "0"}}})",
                 Outcome::kDecoded},
        LineCase{"BucketFieldsAsIntegerStrings",
                 R"({"type": "hist", "data": {"@h": [{"min": "0", "max": "1", )"
                 R"("count": "18446744073709551615"}]}})",
                 Outcome::kDecoded},
        // The bucket's members as they lie: escaped keys (which may spell "min", "max" or
        // "count") and values the general decoding words an error for are its to read.
        LineCase{"BucketKeysEscaped",
                 R"({"type": "hist", "data": {"@h": [{"m\u0069n": 0, "max": 1, "count": 2}]}})",
                 Outcome::kGeneral},
        LineCase{"BucketOtherKeyEscaped",
                 R"({"type": "hist", "data": {"@h": [{"max": 1, "count": 2, "x\"y": 3}]}})",
                 Outcome::kGeneral},
        LineCase{"BucketMembersRepeatedOrNull",
                 R"({"type": "hist", "data": {"@h": [{"max": 1, "max": 2, "count": 3, )"
                 R"("count": null, "min": null}]}})",
                 Outcome::kDecoded},
        LineCase{"BucketCountNotAnInteger",
                 R"({"type": "hist", "data": {"@h": [{"max": 1, "count": 2.5}]}})",
                 Outcome::kGeneral},
        LineCase{"BucketBoundNotANumber",
                 R"({"type": "hist", "data": {"@h": [{"max": true, "count": 2}]}})",
                 Outcome::kGeneral},
        LineCase{"EmptyHistogramAndMap",
                 R"({"type": "hist", "data": {"@h": [], "@hm": {}, "@m": {}}})", Outcome::kDecoded},
        LineCase{"Terminator", R"({"type": "map", "data": {"@n": 3, "@zz_end": 1}})",
                 Outcome::kDecoded},
        LineCase{"TerminatorAlone", R"({"type": "map", "data": {"@zz_end": 1}})",
                 Outcome::kDecoded},
        LineCase{"NumberAsOtherString", R"({"type": "map", "data": {"@m": {"k": "1.5"}}})",
                 Outcome::kGeneral},
        LineCase{"IntegerStringEscaped", R"({"type": "map", "data": {"@m": {"k": "\u0031"}}})",
                 Outcome::kGeneral},
        LineCase{"IntegerStringWithLeadingZero", R"({"type": "map", "data": {"@n": "01"}})",
                 Outcome::kGeneral},
        LineCase{"MapOfWrongShape", R"({"type": "map", "data": {"@m": 5}})", Outcome::kGeneral},
        LineCase{"NullMap", R"({"type": "map", "data": {"@m": null}})", Outcome::kGeneral},
        LineCase{"HistogramNotAnArray", R"({"type": "hist", "data": {"@h": {"a": 1}}})",
                 Outcome::kGeneral},
        LineCase{"BucketNotAnObject", R"({"type": "hist", "data": {"@h": [1]}})",
                 Outcome::kGeneral},
        LineCase{"BucketCountNegative", R"({"type": "hist", "data": {"@h": [{"count": -1}]}})",
                 Outcome::kGeneral},
        LineCase{"TrailingContent", R"({"type": "map", "data": {"@n": 1}} x)", Outcome::kGeneral},
        LineCase{"NotJson", "Attaching 2 probes...", Outcome::kGeneral},
        LineCase{"Truncated", R"({"type": "map", "data": {"@m": {"k": 1)", Outcome::kGeneral},
        LineCase{"NotAnObject", R"(["type", "map"])", Outcome::kGeneral},
        LineCase{"KeyNotUtf8", "{\"type\": \"map\", \"data\": {\"@m\": {\"bad\xff\": 1}}}",
                 Outcome::kNotUtf8},
        LineCase{"OtherTypeNotUtf8", "{\"type\": \"printf\", \"data\": \"\xc3\"}",
                 Outcome::kNotUtf8}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

TEST(LineDecoder, KeysWithoutEscapesAreViewsIntoTheLine) {
  std::string line = R"({"type": "map", "data": {"@m": {"plain": 1, "esc\"aped": 2}}})";
  line.append(64, ' ');
  // Taken only after the append, which may move the string's storage and would leave an earlier
  // view dangling.
  std::string_view text(line.data(), line.size() - 64);
  LineDecoder decoder;
  DecodedLine decoded;
  ASSERT_EQ(decoder.Decode(text, 64, Table(), decoded), Outcome::kDecoded);
  ASSERT_EQ(decoded.values.size(), 2u);
  EXPECT_EQ(decoded.values[0].key, "plain");
  // The key's address must fall inside the line, which proves it was not copied. The second key
  // can only be compared by content: its bytes in the line include a backslash that the decoded
  // key lacks.
  EXPECT_GE(decoded.values[0].key.data(), text.data());
  EXPECT_LT(decoded.values[0].key.data(), text.data() + text.size());
  EXPECT_EQ(decoded.values[1].key, "esc\"aped");
}

TEST(LineDecoder, CopiesALineWithoutPadding) {
  // A line from elsewhere than the line reader, with nothing readable behind it.
  std::string line = R"({"type": "map", "data": {"@m": {"k": 7}}})";
  LineDecoder decoder;
  DecodedLine decoded;
  // A padding of 0 says that nothing behind the view may be read, yet the result must be the same
  // as for a padded line.
  ASSERT_EQ(decoder.Decode(line, 0, Table(), decoded), Outcome::kDecoded);
  ASSERT_EQ(decoded.values.size(), 1u);
  EXPECT_EQ(decoded.values[0].key, "k");
  EXPECT_EQ(decoded.values[0].number, 7);
}

TEST(LineDecoder, ReusedAcrossLinesAndTrimmed) {
  LineDecoder decoder;
  DecodedLine decoded;
  std::string big = R"({"type": "map", "data": {"@m": {)";
  // Builds "k0": 1, "k1": 1 and so on up to k999, with a comma before each but the first, to make
  // the decoder and the DecodedLine grow well beyond what the next line needs.
  for (int i = 0; i < 1000; ++i) big += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": 1";
  big += "}}}";
  ASSERT_EQ(decoder.Decode(big, 0, Table(), decoded), Outcome::kDecoded);
  EXPECT_EQ(decoded.values.size(), 1000u);
  // Keys decoded before this are not read again: the line was given without padding, so they need
  // not be views into `big`.
  decoder.Trim(0);  // gives everything back
  ASSERT_EQ(decoder.Decode(R"({"type": "map", "data": {"@n": 2}})", 0, Table(), decoded),
            Outcome::kDecoded);
  // The same DecodedLine is passed again, so Decode must replace the 1000 earlier values rather
  // than add to them.
  ASSERT_EQ(decoded.values.size(), 1u);
  EXPECT_EQ(decoded.values[0].number, 2);
  // A number without keys must have an empty key, not one left over from the map decoded before.
  EXPECT_TRUE(decoded.values[0].key.empty());
}

}  // namespace
}  // namespace kestrix::bpftrace
