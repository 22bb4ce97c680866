#include "pkg/bpftrace/line_decoder.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "pkg/bpftrace/json_decoder.hpp"

namespace kestrix::bpftrace {
namespace {

// The variables every case asks for, by member name.
const std::map<std::string, VarShape, std::less<>>& Wanted() {
  static const std::map<std::string, VarShape, std::less<>> wanted = {
      {"@n", VarShape::kNumber},
      {"@h", VarShape::kHistogram},
      {"@m", VarShape::kNumberMap},
      {"@hm", VarShape::kHistogramMap},
  };
  return wanted;
}

VarShape Select(std::string_view member, const void*& tag) {
  auto it = Wanted().find(member);
  if (it == Wanted().end()) return VarShape::kSkip;
  tag = &it->second;
  return it->second;
}

// What one wanted variable holds, as text, so that both decodings can be compared whole.
std::string Describe(const DecodedLine& line) {
  std::string out = "type=" + std::string(line.type) + " data=" + std::string(line.data) + "\n";
  for (const DecodedVar& var : line.vars) {
    out += std::string(var.member) + ":";
    for (size_t i = var.valuesBegin; i < var.valuesEnd; ++i) {
      const DecodedValue& v = line.values[i];
      out += " [" + std::string(v.key) + "]";
      if (var.shape == VarShape::kNumber || var.shape == VarShape::kNumberMap) {
        out += std::to_string(v.number);
        continue;
      }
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
  JsonDecoder lineDecoder, dataDecoder, mapDecoder, valueDecoder;
  Output out;
  std::vector<JsonMember> members, keys;
  std::vector<HistBucket> buckets;
  EXPECT_FALSE(lineDecoder.DecodeOutput(text, out));
  EXPECT_FALSE(dataDecoder.DecodeMembers(out.Data, members));
  std::string desc = "type=" + out.Type + " data=" + out.Data + "\n";
  auto value = [&](VarShape shape, std::string_view raw) {
    std::string v;
    if (shape == VarShape::kNumber || shape == VarShape::kNumberMap) {
      double d = 0;
      EXPECT_FALSE(valueDecoder.DecodeNumber(raw, d));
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
    auto it = Wanted().find(m.name);
    if (it == Wanted().end()) continue;
    desc += std::string(m.name) + ":";
    if (it->second == VarShape::kNumber || it->second == VarShape::kHistogram) {
      desc += " []" + value(it->second, m.value);
    } else {
      EXPECT_FALSE(mapDecoder.DecodeMembers(m.value, keys));
      for (const JsonMember& k : keys) {
        desc += " [" + std::string(k.name) + "]" + value(it->second, k.value);
      }
    }
    desc += "\n";
  }
  return desc;
}

struct LineCase {
  std::string name;
  std::string line;
  bool fast;  // decoded in one pass; otherwise left to the general decoding
};

class LineDecoding : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineDecoding, DecodesWhatTheGeneralDecodingWouldOrLeavesTheLine) {
  const LineCase& c = GetParam();
  // The line as the line reader delivers it: followed by padding, here a stale line's bytes.
  std::string buffer =
      c.line + "\n{\"type\": \"map\", \"data\": {\"@m\": {\"stale\": 1}}}" + std::string(64, 'x');
  std::string_view line(buffer.data(), c.line.size());
  LineDecoder decoder;
  DecodedLine decoded;
  bool fast = decoder.Decode(line, buffer.size() - line.size(), Select, decoded);
  ASSERT_EQ(fast, c.fast);
  if (!fast) return;
  EXPECT_EQ(Describe(decoded), DescribeGenerally(c.line));
  for (const DecodedVar& var : decoded.vars) {
    EXPECT_EQ(var.tag, &Wanted().find(var.member)->second);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineDecoding,
    ::testing::Values(
        LineCase{"Map", R"({"type": "map", "data": {"@m": {"bash": 24, "sshd": 3}}})", true},
        LineCase{"Scalar", R"({"type": "map", "data": {"@n": 1234567}})", true},
        LineCase{"NumbersOfEveryPlainForm",
                 R"({"type":"map","data":{"@m":{"a":-0,"b":1.5,"c":-2e3,"d":7E-2,"e":0.25,)"
                 R"("f":123456789012345678,"g":-42}}})",
                 true},
        LineCase{"Histogram",
                 R"({"type": "hist", "data": {"@h": [{"min": 0, "max": 1, "count": 2}, )"
                 R"({"min": 2, "max": 3, "count": 0}, null, {"max": 8, "count": null}]}})",
                 true},
        LineCase{"HistogramMap",
                 R"({"type": "hist", "data": {"@hm": {"a": [{"min": 0, "max": 1, "count": 5}],)"
                 R"( "b": [], "c": [{"count": 1, "other": [1, 2], "max": 4}]}}})",
                 true},
        LineCase{"EscapedAndUnicodeKeys",
                 R"({"type": "map", "data": {"@m": {"a\"b": 1, "x\ny": 2, "caf\u00e9": 3, )"
                 R"("ünï": 4, "back\\slash": 5}}})",
                 true},
        LineCase{"EscapedMemberName", R"({"type": "map", "data": {"\u0040m": {"k": 1}}})", true},
        LineCase{"OthersSteppedOver",
                 R"({"type": "map", "data": {"@other": {"x": [1, {"y": "z"}]}, "@s": "text", )"
                 R"("": 5, "@m": {"k": 1}, "@t": [true, null]}})",
                 true},
        LineCase{"SpaceKeptInData", R"({"type": "map" , "data" : {"@m": {"k": 1}}   })", true},
        LineCase{"UnknownMemberAfterData",
                 R"({"type": "map", "data": {"@m": {"k": 1}}, "extra": [1, 2]})", true},
        LineCase{"EmptyMap", R"({"type": "map", "data": {"@m": {}}})", true},
        LineCase{"NothingWanted", R"({"type": "map", "data": {"@x": 1}})", true},
        LineCase{"EscapedType", R"({"type": "m\u0061p", "data": {"@n": 1}})", true},

        LineCase{"DataBeforeType", R"({"data": {"@n": 1}, "type": "map"})", false},
        LineCase{"WithoutData", R"({"type": "map"})", false},
        LineCase{"DataRepeated", R"({"type": "map", "data": {"@n": 1}, "data": {"@n": 2}})", false},
        LineCase{"TypeRepeated", R"({"type": "map", "data": {"@n": 1}, "type": "hist"})", false},
        LineCase{"MemberRepeated", R"({"type": "map", "data": {"@n": 1, "@n": 2}})", false},
        LineCase{"Printf", R"({"type": "printf", "data": "hello"})", false},
        LineCase{"OtherType", R"({"type": "time", "data": "12:00"})", false},
        LineCase{"NullType", R"({"type": null, "data": {"@n": 1}})", false},
        LineCase{"NullData", R"({"type": "map", "data": null})", false},
        LineCase{"DataNotAnObject", R"({"type": "map", "data": [1]})", false},
        LineCase{"NullNumber", R"({"type": "map", "data": {"@n": null}})", false},
        LineCase{"NumberOutOfRange", R"({"type": "map", "data": {"@m": {"k": 1e400}}})", false},
        LineCase{"NumberAsString", R"({"type": "map", "data": {"@m": {"k": "1"}}})", false},
        LineCase{"MapOfWrongShape", R"({"type": "map", "data": {"@m": 5}})", false},
        LineCase{"NullMap", R"({"type": "map", "data": {"@m": null}})", false},
        LineCase{"HistogramNotAnArray", R"({"type": "hist", "data": {"@h": {"a": 1}}})", false},
        LineCase{"BucketNotAnObject", R"({"type": "hist", "data": {"@h": [1]}})", false},
        LineCase{"BucketCountNegative", R"({"type": "hist", "data": {"@h": [{"count": -1}]}})",
                 false},
        LineCase{"TrailingContent", R"({"type": "map", "data": {"@n": 1}} x)", false},
        LineCase{"NotJson", "Attaching 2 probes...", false},
        LineCase{"Truncated", R"({"type": "map", "data": {"@m": {"k": 1)", false},
        LineCase{"NotAnObject", R"(["type", "map"])", false}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

TEST(LineDecoder, KeysWithoutEscapesAreViewsIntoTheLine) {
  std::string line = R"({"type": "map", "data": {"@m": {"plain": 1, "esc\"aped": 2}}})";
  line.append(64, ' ');
  std::string_view text(line.data(), line.size() - 64);
  LineDecoder decoder;
  DecodedLine decoded;
  ASSERT_TRUE(decoder.Decode(text, 64, Select, decoded));
  ASSERT_EQ(decoded.values.size(), 2u);
  EXPECT_EQ(decoded.values[0].key, "plain");
  EXPECT_GE(decoded.values[0].key.data(), text.data());
  EXPECT_LT(decoded.values[0].key.data(), text.data() + text.size());
  EXPECT_EQ(decoded.values[1].key, "esc\"aped");
}

TEST(LineDecoder, CopiesALineWithoutPadding) {
  // A line from elsewhere than the line reader, with nothing readable behind it.
  std::string line = R"({"type": "map", "data": {"@m": {"k": 7}}})";
  LineDecoder decoder;
  DecodedLine decoded;
  ASSERT_TRUE(decoder.Decode(line, 0, Select, decoded));
  ASSERT_EQ(decoded.values.size(), 1u);
  EXPECT_EQ(decoded.values[0].key, "k");
  EXPECT_EQ(decoded.values[0].number, 7);
}

TEST(LineDecoder, ReusedAcrossLinesAndTrimmed) {
  LineDecoder decoder;
  DecodedLine decoded;
  std::string big = R"({"type": "map", "data": {"@m": {)";
  for (int i = 0; i < 1000; ++i) big += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": 1";
  big += "}}}";
  ASSERT_TRUE(decoder.Decode(big, 0, Select, decoded));
  EXPECT_EQ(decoded.values.size(), 1000u);
  decoder.Trim(0);  // gives everything back
  ASSERT_TRUE(decoder.Decode(R"({"type": "map", "data": {"@n": 2}})", 0, Select, decoded));
  ASSERT_EQ(decoded.values.size(), 1u);
  EXPECT_EQ(decoded.values[0].number, 2);
  EXPECT_TRUE(decoded.values[0].key.empty());
}

}  // namespace
}  // namespace kestrix::bpftrace
