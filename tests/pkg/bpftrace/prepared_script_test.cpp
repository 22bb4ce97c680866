// The copy of the script that the exporter runs: kestrix's own probe that prints the served
// variables, and what lets SIGUSR1 ask instead where that probe cannot fire.
#include "pkg/bpftrace/prepared_script.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/bpftrace/dump_probe.hpp"
#include "support/temp_dir.hpp"

namespace kestrix::bpftrace {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::TempDir;

const Version k017{.major = 0, .minor = 17, .patch = 0, .text = "0.17.0"};
const Version k023{.major = 0, .minor = 23, .patch = 5, .text = "0.23.5"};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Prepared : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("RUNTIME_DIRECTORY", runtime_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("RUNTIME_DIRECTORY"); }

  std::string Script(const std::string& text) { return scripts_.Write("tcp.lat.bt", text); }
  ScriptSource Source(const std::string& text) {
    errors::Result<ScriptSource> source = ReadScript(Script(text));
    EXPECT_TRUE(source.ok());
    return source.ok() ? source.value() : ScriptSource();
  }

  TempDir runtime_;
  TempDir scripts_;
};

TEST_F(Prepared, EndsEveryDumpOfOldVersionsOnSignalWithAScalarThatSortsLast) {
  const std::string original = "k:f { @retrans[comm] = count(); @zzz = 1; }\n";
  for (const std::optional<Version>& version :
       {std::optional<Version>(k017), std::optional<Version>()}) {
    auto prepared = PreparedScript::Write(Source(original), {"retrans"}, version);
    ASSERT_TRUE(prepared.ok()) << prepared.error().message();
    const PreparedScript& p = *prepared.value();
    EXPECT_EQ(std::filesystem::path(p.Path()).filename(), "tcp.lat.bt");
    EXPECT_THAT(p.Path(), StartsWith(runtime_ / "kestrix-"));
    EXPECT_EQ(p.IncludeDir(), scripts_.path());
    ASSERT_TRUE(p.SignalMarks());
    const DumpMarks& marks = *p.SignalMarks();
    EXPECT_EQ(marks.lastScalar, "zzzzzzzz_kestrix_dump_end");  // longer than "retrans"
    EXPECT_GT(marks.lastScalar, "zzz");
    EXPECT_GT(marks.lastScalar, "retrans");
    EXPECT_EQ(marks.beginMarker, "");
    EXPECT_EQ(marks.endMarker, "");
    EXPECT_FALSE(p.ProbeMarks()) << "no process to have a probe for";
    // Set when the script begins, so that the very first dump ends with it: in a BEGIN probe
    // of its own, as the script has none.
    const std::string copy = Slurp(p.Path());
    EXPECT_THAT(copy, StartsWith(original));
    EXPECT_THAT(copy, HasSubstr("\nBEGIN { @zzzzzzzz_kestrix_dump_end = 1; }\n"));
    EXPECT_EQ(p.AddedProbes(), 1);
    EXPECT_THAT(p.Unwritten(), IsEmpty());
  }
}

TEST_F(Prepared, SetsTheLastScalarInTheScriptsOwnBeginProbe) {
  // bpftrace 0.17 to 0.21 allow one BEGIN probe: the scalar goes into the script's, on the line
  // its body opens, so that bpftrace's messages keep their line numbers.
  const std::string original =
      "// BEGIN { in a comment }\nBEGIN\n{\n  printf(\"Tracing...\\n\");\n}\nk:f { @a = 1; }\n";
  auto prepared = PreparedScript::Write(Source(original), {"a"}, k017);
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  EXPECT_EQ(Slurp(prepared.value()->Path()),
            "// BEGIN { in a comment }\nBEGIN\n{ @zz_kestrix_dump_end = 1;\n"
            "  printf(\"Tracing...\\n\");\n}\nk:f { @a = 1; }\n");
  EXPECT_EQ(prepared.value()->AddedProbes(), 0);
}

// The lines that print the variables, between the two marks, as the code of either probe has
// them.
std::string PrintsBetween(const DumpMarks& marks, const std::string& prints) {
  const std::string& begin = marks.beginMarker;
  const std::string& end = marks.endMarker;
  return "{\n  printf(\"" + begin.substr(0, begin.size() - 1) + "\\n\");\n" + prints +
         "  printf(\"" + end.substr(0, end.size() - 1) + "\\n\");\n}\n";
}

TEST_F(Prepared, PrintsTheVariablesBetweenTwoMarksOnSignalForNewVersions) {
  const std::string original =
      "k:f { @b = count(); @a[comm] = hist(1); @[comm] = count(); if (@read > 0) { } "
      "delete(@gone[tid]); }";
  auto prepared =
      PreparedScript::Write(Source(original), {"b", "a", "missing", "a", "", "read", "gone"}, k023);
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  const PreparedScript& p = *prepared.value();
  ASSERT_TRUE(p.SignalMarks());
  const DumpMarks& marks = *p.SignalMarks();
  EXPECT_EQ(marks.lastScalar, "");
  const std::string& begin = marks.beginMarker;
  const std::string& end = marks.endMarker;
  EXPECT_THAT(begin, StartsWith("kestrix-dump-begin-"));
  EXPECT_THAT(end, StartsWith("kestrix-dump-end-"));
  ASSERT_TRUE(begin.ends_with("\n") && end.ends_with("\n"));
  // The two marks of one script carry the same tag; each run its own.
  EXPECT_EQ(begin.substr(begin.rfind('-')), end.substr(end.rfind('-')));
  EXPECT_THAT(Slurp(p.Path()),
              HasSubstr("self:signal:SIGUSR1\n" +
                        PrintsBetween(marks, "  print(@);\n  print(@a);\n  print(@b);\n")));
  EXPECT_EQ(p.AddedProbes(), 1);
  // A variable the script never writes cannot be printed: bpftrace would refuse the script.
  EXPECT_THAT(p.Unwritten(), ElementsAre("missing", "read", "gone"));
}

TEST_F(Prepared, KestrixsOwnProbePrintsTheServedVariablesWhereTheTracepointExists) {
  if (!DumpProbeTracepointExists()) GTEST_SKIP() << "no tracepoint of getpgid here (tracefs)";
  const std::string original = "k:f { @b = count(); @a[comm] = hist(1); @start[tid] = nsecs; }\n";
  for (const Version& version : {k017, k023}) {
    auto prepared = PreparedScript::Write(Source(original), {"b", "a"}, version, 4242);
    ASSERT_TRUE(prepared.ok()) << prepared.error().message();
    const PreparedScript& p = *prepared.value();
    ASSERT_TRUE(p.ProbeMarks());
    // Only what is served: the per-event @start is never printed.
    EXPECT_THAT(Slurp(p.Path()),
                HasSubstr("\ntracepoint:syscalls:sys_enter_getpgid /pid == 4242/\n" +
                          PrintsBetween(*p.ProbeMarks(), "  print(@a);\n  print(@b);\n")));
    // The way by signal stays, for where the probe turns out not to fire.
    ASSERT_TRUE(p.SignalMarks()) << version.text;
    // One probe more than without it: bpftrace counts it with the script's.
    EXPECT_EQ(p.AddedProbes(), 2) << version.text;
  }
  // A script with a signal probe of its own on a new version: read by kestrix's probe only.
  auto own = PreparedScript::Write(Source("self:signal:SIGUSR1 { print(@a); } k:f { @a = 1; }"),
                                   {"a"}, k023, 4242);
  ASSERT_TRUE(own.ok()) << own.error().message();
  EXPECT_TRUE(own.value()->ProbeMarks());
  EXPECT_FALSE(own.value()->SignalMarks());
  EXPECT_EQ(own.value()->AddedProbes(), 1);
}

TEST_F(Prepared, RefusesAScriptThatNeitherWayCanAsk) {
  // No process to have a probe for, and bpftrace allows one SIGUSR1 probe.
  auto refused = PreparedScript::Write(Source("self:signal:SIGUSR1 { print(@a); } k:f { @a = 1; }"),
                                       {"a"}, k023);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), HasSubstr("has a self:signal:SIGUSR1 probe of its own"));
  EXPECT_THAT(refused.error().message(), HasSubstr("remove it from the script"));
  // Nothing was left behind.
  EXPECT_TRUE(std::filesystem::is_empty(runtime_.path()));
}

TEST_F(Prepared, LivesInAPrivateFolderRemovedWithIt) {
  std::string folder;
  {
    auto prepared = PreparedScript::Write(Source("k:f { @a = 1; }"), {"a"}, k017);
    ASSERT_TRUE(prepared.ok());
    folder = std::filesystem::path(prepared.value()->Path()).parent_path();
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(Prepared, ResolvesTheIncludeFolderOfARelativePath) {
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(scripts_.path());
  errors::Result<ScriptSource> missing = ReadScript("tcp.lat.bt");
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(missing.ok());  // no such script yet: the error names it
  EXPECT_THAT(missing.error().message(), HasSubstr("tcp.lat.bt"));
  Script("k:f {}");
  std::filesystem::current_path(scripts_.path());
  errors::Result<ScriptSource> source = ReadScript("tcp.lat.bt");
  ASSERT_TRUE(source.ok());
  auto prepared = PreparedScript::Write(source.value(), {}, k017);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(prepared.ok());
  EXPECT_EQ(prepared.value()->IncludeDir(), scripts_.path());
}

}  // namespace
}  // namespace kestrix::bpftrace
