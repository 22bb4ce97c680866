#include "pkg/utf8/repair.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrix::utf8 {
namespace {

struct RepairCase {
  std::string text;
  std::string repaired;
  std::vector<size_t> marks;
};

TEST(Repair, EachBadSequenceBecomesOneReplacement) {
  const std::string r(kReplacementUtf8);
  const RepairCase cases[] = {
      {"", "", {}},
      {"plain", "plain", {}},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80", {}},  // valid as it is
      {"caf\xff", "caf" + r, {3}},
      {"\xff\xfe", r + r, {0, 3}},
      // A lead byte with some of its continuation bytes: one replacement for all of them.
      {"\xe2\x82x", r + "x", {0}},
      {"x\xf0\x9f\x98", "x" + r, {1}},
      {"\xf0\x9f\x98\xf0\x9f\x98\x80", r + "\xf0\x9f\x98\x80", {0}},
      // Bytes that could not begin a character, or continue this one, stand alone.
      {"\xc0\xaf", r + r, {0, 3}},                        // an overlong form
      {"\xed\xa0\x80", r + r + r, {0, 3, 6}},             // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r, {0, 3, 6, 9}},  // past U+10FFFF
      {"\x80x\xbf", r + "x" + r, {0, 4}},
      {"\xf5", r, {0}},
      {"a\xe0\x80z", "a" + r + r + "z", {1, 4}},
  };
  for (const RepairCase& c : cases) {
    std::string out = "stale";
    std::vector<size_t> marks{99};
    Repair(c.text, out, marks);
    EXPECT_EQ(out, c.repaired) << ::testing::PrintToString(c.text);
    EXPECT_EQ(marks, c.marks) << ::testing::PrintToString(c.text);
    EXPECT_EQ(Repaired(c.text), c.repaired) << ::testing::PrintToString(c.text);
    EXPECT_EQ(IsValid(c.text), c.marks.empty()) << ::testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace kestrix::utf8
