/*
 * Checks how a metric description validates its names and how a full metric name is joined from
 * its parts. A bad description is still constructed: it carries an error that the caller has to
 * ask for through err(), and its fields stay readable.
 */
#include "pkg/prom/desc.hpp"

#include <gtest/gtest.h>

namespace kestrix::prom {
namespace {

TEST(DescTest, AcceptsAnyValidUtf8NameAndPlainLabels) {
  // Hyphens, spaces, dots, accents and a leading digit all pass; the name only has to be valid
  // UTF-8 and not empty.
  for (const char* name : {"bpftrace_tcp_hits", "bpftrace_my-probe_hits", "bpftrace_tcp_ b",
                           "my.metric", "métrique", "1starts_with_digit"}) {
    Desc d(name, "help", {"key"});
    EXPECT_FALSE(d.err()) << name << ": " << d.err().message();
  }
}

TEST(DescTest, RefusesBadNamesButKeepsThem) {
  struct Case {
    std::string name;
    std::vector<std::string> labels;
    std::string message;
  };
  // The byte ff never occurs in UTF-8, and c3 begins a two-byte character that is cut off here.
  // The raw strings expect such bytes spelled out as \xff, not copied into the message.
  const Case cases[] = {
      {"", {}, R"("" is not a valid metric name)"},
      {"bad\xff", {}, R"("bad\xff" is not a valid metric name)"},
      {"m", {""}, R"("" is not a valid label name for metric "m")"},
      {"m", {"__reserved"}, R"("__reserved" is not a valid label name for metric "m")"},
      {"m", {"k\xc3"}, R"("k\xc3" is not a valid label name for metric "m")"},
      {"m", {"key", "key"}, R"(duplicate label names for metric "m")"},
  };
  for (const Case& c : cases) {
    Desc d(c.name, "help text", c.labels);
    ASSERT_TRUE(d.err()) << c.name;
    EXPECT_EQ(d.err().message(), c.message);
    EXPECT_EQ(d.fqName(), c.name);
    EXPECT_EQ(d.help(), "help text");
    EXPECT_EQ(d.variableLabels(), c.labels);
  }
}

TEST(DescTest, BuildFQNameLeavesOutEmptyParts) {
  struct Case {
    const char *ns, *subsystem, *name, *want;
  };
  // An empty name gives an empty result even when the other parts are set.
  const Case cases[] = {
      {"bpftrace", "tcp", "errors", "bpftrace_tcp_errors"},
      {"bpftrace", "", "errors", "bpftrace_errors"},
      {"", "tcp", "errors", "tcp_errors"},
      {"", "", "errors", "errors"},
      {"bpftrace", "tcp", "", ""},
      {"bpftrace", "my-probe", " b", "bpftrace_my-probe_ b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildFQName(c.ns, c.subsystem, c.name), c.want);
  }
}

}  // namespace
}  // namespace kestrix::prom
