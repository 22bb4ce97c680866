/*
 * Checks how metric and label names are rewritten for readers that accept only the legacy
 * character set, and how the schemes are named in text. EscapeName returns a view: of the name
 * itself when nothing has to change, otherwise of text built with the caller's scratch string,
 * which therefore has to outlive the view.
 */
#include "pkg/prom/escaping.hpp"

#include <gtest/gtest.h>

namespace kestrix::prom {
namespace {

using S = EscapingScheme;

TEST(EscapingTest, EscapesNamesUnderEachScheme) {
  struct Case {
    const char* name;
    S scheme;
    const char* want;
  };
  // kDots doubles underscores, spells a dot as _dot_ and turns other characters into two
  // underscores. kValues puts U__ in front, doubles underscores and writes the code point in hex
  // between underscores: "-" is 2d, so "tcp-life" gives tcp_2d_life. A digit is replaced only at
  // the start, and an invalid byte counts as FFFD.
  const Case cases[] = {
      {"bpftrace_tcp-life_bytes", S::kUnderscores, "bpftrace_tcp_life_bytes"},
      {"bpftrace_tcp-life_bytes", S::kDots, "bpftrace__tcp__life__bytes"},
      {"bpftrace_tcp-life_bytes", S::kValues, "U__bpftrace__tcp_2d_life__bytes"},
      {"bpftrace_tcp-life_bytes", S::kAllowUtf8, "bpftrace_tcp-life_bytes"},
      {"my.metric", S::kUnderscores, "my_metric"},
      {"my.metric", S::kDots, "my_dot_metric"},
      {"my.metric", S::kValues, "U__my_2e_metric"},
      {"1st", S::kUnderscores, "_st"},
      {"1st", S::kDots, "__st"},
      {"1st", S::kValues, "U___31_st"},
      {"bpftrace_tcp_ b", S::kUnderscores, "bpftrace_tcp__b"},
      // One character, two bytes: one replacement.
      {"temp_\xc2\xb0"
       "C",
       S::kUnderscores, "temp__C"},
      {"temp_\xc2\xb0"
       "C",
       S::kDots, "temp____C"},
      {"temp_\xc2\xb0"
       "C",
       S::kValues, "U__temp___b0_C"},
      {"\xf0\x9f\x90\x9d", S::kValues, "U___1f41d_"},
      {"bad\xff", S::kValues, "U__bad_FFFD_"},
      {"bad\xff", S::kUnderscores, "bad_"},
  };
  for (const Case& c : cases) {
    std::string scratch;
    EXPECT_EQ(EscapeName(c.name, c.scheme, scratch), c.want)
        << c.name << " under " << EscapingSchemeName(c.scheme);
  }
}

TEST(EscapingTest, LegacyNamesPassUnchangedUnderEveryScheme) {
  for (S scheme : {S::kUnderscores, S::kDots, S::kValues, S::kAllowUtf8}) {
    for (const char* name : {"bpftrace_tcp_hits", "a:b_c", "_x", "key", "le"}) {
      std::string scratch = "untouched";
      std::string_view out = EscapeName(name, scheme, scratch);
      EXPECT_EQ(out, name);
      // Compares addresses, not text: the view has to point at the very name passed in.
      EXPECT_EQ(out.data(), name) << "no copy for a legacy name";
    }
  }
}

TEST(EscapingTest, SchemeNamesRoundTrip) {
  for (S scheme : {S::kUnderscores, S::kDots, S::kValues, S::kAllowUtf8}) {
    EXPECT_EQ(ParseEscapingScheme(EscapingSchemeName(scheme)), scheme);
  }
  // The round trip alone would pass with any set of distinct names, so one spelling is pinned
  // here.
  EXPECT_EQ(EscapingSchemeName(S::kAllowUtf8), "allow-utf-8");
  EXPECT_FALSE(ParseEscapingScheme("Underscores"));
  EXPECT_FALSE(ParseEscapingScheme(""));
}

}  // namespace
}  // namespace kestrix::prom
