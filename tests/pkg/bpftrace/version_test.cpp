// Telling which bpftrace runs: reading its version answer, and asking it.
#include "pkg/bpftrace/version.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "support/fake_bpftrace.hpp"

namespace kestrix::bpftrace {
namespace {

using namespace std::chrono_literals;
using testing::FakeBpftracePath;
using testing::TempDir;

// Reads an answer into numbers and text, and checks on the same row what the numbers decide: maps
// are dumped on a signal up to 0.21 and no longer from 0.22.0 on.
TEST(ParseVersion, ReadsReleasesAndDevelopmentBuilds) {
  const struct {
    const char* answer;
    // A missing patch number reads as 0, as "v1.0" shows. A suffix such as "-rc1" does not change
    // the numbers.
    int major, minor, patch;
    // The version as printed, without the leading "v" and the line break but with its suffix.
    const char* text;
    bool dumpsMaps;
  } cases[] = {
      {"bpftrace v0.17.0\n", 0, 17, 0, "0.17.0", true},
      {"bpftrace v0.21.2", 0, 21, 2, "0.21.2", true},
      {"bpftrace v0.21.0-123-gabcdef\n", 0, 21, 0, "0.21.0-123-gabcdef", true},
      {"bpftrace v0.22.0\n", 0, 22, 0, "0.22.0", false},
      {"bpftrace v0.23.5\n", 0, 23, 5, "0.23.5", false},
      {"bpftrace v0.26.1-rc1\n", 0, 26, 1, "0.26.1-rc1", false},
      {"bpftrace v1.0\n", 1, 0, 0, "1.0", false},
  };
  for (const auto& c : cases) {
    std::optional<Version> v = ParseVersion(c.answer);
    // Has to be an ASSERT, as the lines below dereference the optional.
    ASSERT_TRUE(v) << c.answer;
    EXPECT_EQ(v->major, c.major) << c.answer;
    EXPECT_EQ(v->minor, c.minor) << c.answer;
    EXPECT_EQ(v->patch, c.patch) << c.answer;
    EXPECT_EQ(v->text, c.text) << c.answer;
    EXPECT_EQ(DumpsMapsOnSignal(*v), c.dumpsMaps) << c.answer;
  }
  // The word "bpftrace", the "v" and at least two numbers are all required, so "bpftrace v0" and
  // "v0.17.0" both fail.
  for (const char* bad : {"", "bpftrace", "bpftrace v", "bpftrace vx.y", "bpftrace v0", "v0.17.0",
                          "usage: bpftrace [options]"}) {
    EXPECT_FALSE(ParseVersion(bad)) << bad;
  }
}

class AskVersionTest : public ::testing::Test {
 protected:
  // The variable belongs to the whole process, so it is removed even after a failed ASSERT to keep
  // it from later tests.
  void TearDown() override { ::unsetenv("FAKE_BPFTRACE_VERSION"); }
  TempDir dir_;
};

TEST_F(AskVersionTest, AsksTheProgramItself) {
  ::setenv("FAKE_BPFTRACE_VERSION", "0.23.5", 1);
  errors::Result<Version> v = AskVersion(FakeBpftracePath(), 10s);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v.value().text, "0.23.5");
}

TEST_F(AskVersionTest, FailsOnWhatIsNoVersion) {
  const struct {
    const char* script;
    // An empty text accepts any message, since every string starts with it.
    const char* error;  // the start of the error text
  } cases[] = {
      {"#!/bin/sh\necho hello\n", "unreadable answer to "},
      {"#!/bin/sh\necho bpftrace v0.17.0; exit 3\n", ""},
      {"#!/bin/sh\nexec sleep 30\n", "no answer in time"},
  };
  for (const auto& c : cases) {
    std::string path = dir_.Write("bt", c.script);
    // Without the execute bit the script could not be started, and the case would test another
    // error.
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    auto started = std::chrono::steady_clock::now();
    errors::Result<Version> v = AskVersion(path, 500ms);
    EXPECT_FALSE(v.ok()) << c.script;
    EXPECT_TRUE(v.error().message().starts_with(c.error)) << v.error().message();
    // The sleeping script would run for 30 seconds, so ending within 10 shows that the limit of
    // 500ms cuts the wait short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.script;
  }
  EXPECT_EQ(AskVersion(dir_ / "missing", 1s).error().message(),
            "fork/exec " + (dir_ / "missing") + ": no such file or directory");
  // A name without a slash is looked up in PATH, hence a different error from that of a missing
  // path.
  EXPECT_EQ(AskVersion("no-such-bpftrace-anywhere", 1s).error().message(),
            R"(exec: "no-such-bpftrace-anywhere": executable file not found in $PATH)");
}

}  // namespace
}  // namespace kestrix::bpftrace
