// How the values of a YAML document are told apart by kind.
#include "pkg/yaml/value.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kestrix::yaml {
namespace {

// The kind of the value of `v` in a one-line document "v: <text>".
YamlKind KindOfValue(const std::string& text) {
  // The text is pasted in raw, so quotes, tags and flow brackets reach the parser as written. The
  // space after the colon is needed: without it "v:5" would be one plain scalar and not a key with
  // a value. Empty text leaves the key with no value, which reads as null.
  errors::Result<YAML::Node> doc = ParseYaml("v: " + text + "\n");
  // The streamed message is evaluated only when the check fails, so error() is read only when
  // there is one.
  EXPECT_TRUE(doc.ok()) << text << ": " << doc.error().message();
  return KindOf(doc.value()["v"]);
}

// Kind follows from the form of the text, not from whether the value fits: twenty nines are still
// an integer. Quotes or a !!str tag make a string of what would otherwise be a number, boolean or
// null, and a bare prefix such as "0x" or "1e" has no digits to make it a number.
TEST(KindOf, ResolvesPlainScalarsByTheCoreSchemaAndKeepsQuotedOnesAsStrings) {
  const struct {
    const char* text;
    YamlKind want;
  } cases[] = {
      {"", YamlKind::kNull},
      {"~", YamlKind::kNull},
      {"null", YamlKind::kNull},
      {"NULL", YamlKind::kNull},
      {"true", YamlKind::kBool},
      {"False", YamlKind::kBool},
      {"TRUE", YamlKind::kBool},
      {"5", YamlKind::kInteger},
      {"-5", YamlKind::kInteger},
      {"+5", YamlKind::kInteger},
      {"0x1F", YamlKind::kInteger},
      {"0o17", YamlKind::kInteger},
      {"99999999999999999999", YamlKind::kInteger},
      {"1.5", YamlKind::kFloat},
      {"1e3", YamlKind::kFloat},
      {".5", YamlKind::kFloat},
      {"5.", YamlKind::kFloat},
      {"-.inf", YamlKind::kFloat},
      {".nan", YamlKind::kFloat},
      {"'5'", YamlKind::kString},
      {"\"true\"", YamlKind::kString},
      {"'null'", YamlKind::kString},
      {"''", YamlKind::kString},
      {"!!str 5", YamlKind::kString},
      {"|\n  5", YamlKind::kString},
      {"yes", YamlKind::kString},
      {"on", YamlKind::kString},
      {"24h", YamlKind::kString},
      {"/usr/bin/bpftrace", YamlKind::kString},
      {"127.0.0.1", YamlKind::kString},
      {"1_000", YamlKind::kString},
      {"0x", YamlKind::kString},
      {"1e", YamlKind::kString},
      {"[1, 2]", YamlKind::kSequence},
      {"{a: 1}", YamlKind::kMapping},
  };
  for (const auto& c : cases) {
    // Streaming the text names the failing row, and EXPECT lets the remaining rows run.
    EXPECT_EQ(KindOfValue(c.text), c.want) << c.text;
  }
}

TEST(YamlValues, ReadIntegersFloatsAndBooleans) {
  EXPECT_EQ(YamlIntegerValue("9100").value(), 9100);
  EXPECT_EQ(YamlIntegerValue("-12").value(), -12);
  // 1 * 16 + 15 = 31; the octal case below is 1 * 8 + 7 = 15.
  EXPECT_EQ(YamlIntegerValue("0x1F").value(), 31);
  EXPECT_EQ(YamlIntegerValue("0o17").value(), 15);
  EXPECT_EQ(YamlIntegerValue("0b101").value(), 5);
  // The lowest value has a magnitude one above INT64_MAX, so the same digits without the sign, as
  // on the next line, must be refused.
  EXPECT_EQ(YamlIntegerValue("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(YamlIntegerValue("9223372036854775808").error().message(), "value out of range");

  EXPECT_EQ(YamlFloatValue("8080.9"), 8080.9);
  EXPECT_EQ(YamlFloatValue("-1e3"), -1000.0);
  EXPECT_TRUE(std::isinf(YamlFloatValue(".inf")));
  // NaN compares unequal even to itself, so EXPECT_EQ could not check this.
  EXPECT_TRUE(std::isnan(YamlFloatValue(".NaN")));

  EXPECT_TRUE(YamlBoolValue("True"));
  EXPECT_FALSE(YamlBoolValue("FALSE"));
}

TEST(ParseYaml, SyntaxErrorsNameTheLine) {
  errors::Result<YAML::Node> doc = ParseYaml("a: 1\nb: [1, 2\nc: 3\n");
  ASSERT_FALSE(doc.ok());
  EXPECT_TRUE(doc.error().message().starts_with("yaml: line ")) << doc.error().message();
}

TEST(FindKey, RefusesAKeyGivenTwice) {
  errors::Result<YAML::Node> doc = ParseYaml("port: 1\nother: 2\nport: 3\n");
  // Parsing accepts the repeated key; it is the lookup that reports it.
  ASSERT_TRUE(doc.ok());
  auto found = FindKey(doc.value(), "port");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message(),
            "yaml: line 3: mapping key \"port\" already defined at line 1");
  // The repeated "port" does not stop the lookup of another key in the same mapping.
  auto other = FindKey(doc.value(), "other");
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other.value().has_value());
  EXPECT_EQ(other.value()->Scalar(), "2");
  // An absent key is a successful result holding an empty optional, not an error.
  EXPECT_FALSE(FindKey(doc.value(), "absent").value().has_value());
}

TEST(ExpectTopLevelMapping, AcceptsAMappingOrNothing) {
  // The returned error tests false when there is none, so EXPECT_FALSE means the document was
  // accepted.
  EXPECT_FALSE(ExpectTopLevelMapping(ParseYaml("a: 1").value()));
  EXPECT_FALSE(ExpectTopLevelMapping(ParseYaml("").value()));
  EXPECT_FALSE(ExpectTopLevelMapping(ParseYaml("# only a comment\n").value()));
  EXPECT_EQ(ExpectTopLevelMapping(ParseYaml("- a\n- b\n").value()).message(),
            "yaml: line 1: expected a mapping at the top level, found a sequence");
  EXPECT_EQ(ExpectTopLevelMapping(ParseYaml("just text").value()).message(),
            "yaml: line 1: expected a mapping at the top level, found a string");
}

}  // namespace
}  // namespace kestrix::yaml
