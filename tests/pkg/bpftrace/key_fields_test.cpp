// The fields of a map's key: what the script's key expressions hold, and how bpftrace's text of
// a tuple key splits into them, never wrongly.
#include "pkg/bpftrace/key_fields.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrix::bpftrace {
namespace {

constexpr KeyField kNumber = KeyField::kNumber;
constexpr KeyField kText = KeyField::kText;
constexpr KeyField kUnknown = KeyField::kUnknown;

// The whole expression decides the kind, not a part of it: comm is text, yet args->comm and pid +
// 1 stay kUnknown. What follows arg counts too, so arg0 is a number and argument is unknown.
TEST(KeyFields, WhatAnExpressionHolds) {
  const std::pair<const char*, KeyField> cases[] = {
      {"comm", kText},
      {"func", kText},
      {"kstack", kText},
      {"ustack(5)", kText},
      {"str(args->filename)", kText},
      {"ksym(reg(\"ip\"))", kText},
      {"\"literal\"", kText},
      {"pid", kNumber},
      {"tid", kNumber},
      {"cgroup", kNumber},
      {"uid", kNumber},
      {"cpu", kNumber},
      {"arg0", kNumber},
      {"sarg2", kNumber},
      {"42", kNumber},
      {"args->comm", kUnknown},
      {"args.id", kUnknown},
      {"$sk", kUnknown},
      {"@name[tid]", kUnknown},
      {"pid + 1", kUnknown},
      {"(uint64)0", kUnknown},
      {"", kUnknown},
      {"argument", kUnknown},
  };
  for (const auto& [expression, field] : cases) {
    EXPECT_EQ(KindOfKeyExpression(expression), field) << expression;
  }
}

struct KeySplitCase {
  const char* what;
  std::string key;
  // One kind per field, in key order. A kUnknown field may hold commas as a text may, so x,y,5
  // still splits when a kNumber follows it.
  std::vector<KeyField> fields;
  std::optional<std::vector<std::string>> parts;  // none: not split
};

// A number holds no comma, so number fields are fixed from both ends and a single text takes what
// remains: 7,x,y,-3 has four pieces for three fields, and the middle field becomes x,y. With two
// texts, a,b,c could be a and b,c or a,b and c, so it is refused.
TEST(KeyFields, SplitsATupleKeyOnlyWhenThereIsOneWay) {
  // bpftrace 0.17 and 0.27 alike join a tuple's fields with a comma and escape none.
  const KeySplitCase cases[] = {
      {"comm, pid", "sleep,23910", {kText, kNumber}, {{"sleep", "23910"}}},
      {"a comm with commas", "a,b,23910", {kText, kNumber}, {{"a,b", "23910"}}},
      {"numbers around a text", "7,x,y,-3", {kNumber, kText, kNumber}, {{"7", "x,y", "-3"}}},
      {"an empty text", ",12", {kText, kNumber}, {{"", "12"}}},
      {"numbers only", "1,2,3", {kNumber, kNumber, kNumber}, {{"1", "2", "3"}}},
      {"unknown as text", "x,y,5", {kUnknown, kNumber}, {{"x,y", "5"}}},
      {"one field", "a,b,c", {kText}, {{"a,b,c"}}},
      {"two texts with a comma", "a,b,c", {kText, kText}, std::nullopt},
      {"a number that is not one", "sleep,x", {kText, kNumber}, std::nullopt},
      {"too few pieces", "sleep", {kText, kNumber}, std::nullopt},
      {"a number with a comma", "1,2,3", {kNumber, kNumber}, std::nullopt},
      {"no fields", "x", {}, std::nullopt},
  };
  for (const KeySplitCase& c : cases) {
    std::vector<std::string_view> parts;
    bool split = SplitKey(c.key, c.fields, parts);
    // Fatal on a mismatch, because c.parts is dereferenced below and holds nothing for a key
    // expected not to split.
    ASSERT_EQ(split, c.parts.has_value()) << c.what;
    if (!split) continue;
    EXPECT_EQ(std::vector<std::string>(parts.begin(), parts.end()), *c.parts) << c.what;
    // An empty part is held to this as well: for ,12 the first part is a zero-length view at the
    // key's start.
    for (std::string_view part : parts) {
      // Views into the key itself.
      EXPECT_GE(part.data(), c.key.data()) << c.what;
      EXPECT_LE(part.data() + part.size(), c.key.data() + c.key.size()) << c.what;
    }
  }
}

}  // namespace
}  // namespace kestrix::bpftrace
