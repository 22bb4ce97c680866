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

// The two releases stand on either side of a change in how a dump's end is found: for 0.17.0 the
// copy gets a scalar that prints last, for 0.23.5 a signal probe that prints between two marks.
const Version k017{.major = 0, .minor = 17, .patch = 0, .text = "0.17.0"};
const Version k023{.major = 0, .minor = 23, .patch = 5, .text = "0.23.5"};

// A file that cannot be opened gives an empty string, so a copy that was not written shows up as a
// failed comparison with the expected text.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Prepared : public ::testing::Test {
 protected:
  // The variable must be set before Write runs, as the copy is expected below this folder. It
  // belongs to the whole process, so TearDown takes it away again.
  void SetUp() override { ::setenv("RUNTIME_DIRECTORY", runtime_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("RUNTIME_DIRECTORY"); }

  std::string Script(const std::string& text) { return scripts_.Write("tcp.lat.bt", text); }
  // A function that returns a value cannot use ASSERT, so a failed read is recorded by EXPECT and
  // an empty source is returned instead of calling value() on an error.
  ScriptSource Source(const std::string& text) {
    errors::Result<ScriptSource> source = ReadScript(Script(text));
    EXPECT_TRUE(source.ok());
    return source.ok() ? source.value() : ScriptSource();
  }

  // The original and its copy live in separate folders, which lets a test tell the include folder
  // (the original's) from the copy's, and check that a refused script leaves the runtime folder
  // empty.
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
  // The longest name here has one character, hence the two z. The BEGIN inside the comment must
  // not be taken for the probe, and the text goes right behind the real opening brace, before its
  // line feed.
  auto prepared = PreparedScript::Write(Source(original), {"a"}, k017);
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  EXPECT_EQ(Slurp(prepared.value()->Path()),
            "// BEGIN { in a comment }\nBEGIN\n{ @zz_kestrix_dump_end = 1;\n"
            "  printf(\"Tracing...\\n\");\n}\nk:f { @a = 1; }\n");
  // The scalar went into a probe that was there already, so the number of probes stays the
  // script's own.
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
    // The prepared script owns its folder, which must go when this inner block ends; only the name
    // is kept outside to look for it afterwards.
    auto prepared = PreparedScript::Write(Source("k:f { @a = 1; }"), {"a"}, k017);
    ASSERT_TRUE(prepared.ok());
    folder = std::filesystem::path(prepared.value()->Path()).parent_path();
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: the owner alone may
    // read, write and enter.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// The lines of `text`, without their newlines.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(Prepared, EveryLineOfTheScriptKeepsItsNumberAndTheAddedCodeComesAfterTheLast) {
  const std::string withBegin = "BEGIN {\n  printf(\"hi\\n\");\n}\nk:f { @a = count(); }\n";
  const std::string unfinished = "k:f {\n  @a = count();";  // no "}", no newline at the end
  for (const std::string& original : {withBegin, unfinished}) {
    for (const std::optional<Version>& version :
         {std::optional<Version>(k017), std::optional<Version>(k023), std::optional<Version>()}) {
      for (std::optional<pid_t> probeFor : {std::optional<pid_t>(), std::optional<pid_t>(4242)}) {
        auto prepared = PreparedScript::Write(Source(original), {"a"}, version, probeFor);
        ASSERT_TRUE(prepared.ok()) << prepared.error().message();
        const std::vector<std::string> script = LinesOf(original);
        const std::vector<std::string> copy = LinesOf(Slurp(prepared.value()->Path()));
        ASSERT_GE(copy.size(), script.size());
        for (size_t i = 0; i < script.size(); ++i) {
          // Only the line where the BEGIN probe's body opens holds more: the scalar it sets.
          EXPECT_THAT(copy[i], StartsWith(script[i])) << original << " line " << i + 1;
          if (copy[i] != script[i]) {
            EXPECT_EQ(copy[i], script[i] + " @zz_kestrix_dump_end = 1;") << "line " << i + 1;
          }
        }
      }
    }
  }
}

TEST_F(Prepared, TellsBpftracesMessagesAboutTheCopyInTheUsersTerms) {
  // Three lines of the user's; what bpftrace finds past them lies in the added code.
  const ScriptSource source = Source("k:f {\n  @a = count();\n\n");
  auto prepared = PreparedScript::Write(source, {"a"}, k017);
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  const PreparedScript& p = *prepared.value();
  const std::string copy = p.Path();
  const std::string user = source.path;
  const std::string added =
      " (in the code kestrix adds after the script's last line, 3: the script may be unfinished)";
  const std::string into =
      " (running into the code kestrix adds after the script's last line, 3: the script may be "
      "unfinished)";
  const struct {
    const char* name;
    std::string message;
    std::string want;
  } cases[] = {
      {"a line of the script's", copy + ":2:3-9: ERROR: Unknown function: cont",
       user + ":2:3-9: ERROR: Unknown function: cont"},
      {"its last line", copy + ":3:1: ERROR: x", user + ":3:1: ERROR: x"},
      {"past its last line", copy + ":4:1-6: ERROR: syntax error, unexpected BEGIN, expecting }",
       user + ":4:1-6: ERROR: syntax error, unexpected BEGIN, expecting }" + added},
      {"a line with no columns", copy + ":5: ERROR: x", user + ":5: ERROR: x" + added},
      {"lines past it", copy + ":6-9: WARNING: tracepoint not found: a:b",
       user + ":6-9: WARNING: tracepoint not found: a:b" + added},
      {"lines that run past it", copy + ":1-5: ERROR: tracepoint not found: a:b",
       user + ":1-5: ERROR: tracepoint not found: a:b" + into},
      {"lines within it", copy + ":1-2: ERROR: tracepoint not found: a:b",
       user + ":1-2: ERROR: tracepoint not found: a:b"},
      {"its own line end stays last", copy + ":4:1-6: ERROR: syntax error\n",
       user + ":4:1-6: ERROR: syntax error" + added + "\n"},
      {"the path inside the message", "ERROR: failed to open " + copy + ": No such file",
       "ERROR: failed to open " + user + ": No such file"},
      {"the path twice", copy + ":9:1-2: ERROR: cannot include " + copy,
       user + ":9:1-2: ERROR: cannot include " + user + added},
      {"the path at a sentence's end", "cannot read " + copy + ".", "cannot read " + user + "."},
      {"the path in quotes", "file '" + copy + "' is bad", "file '" + user + "' is bad"},
      {"no place after the path", copy + ": ERROR: x", user + ": ERROR: x"},
      {"something else after the path", copy + ":12ab: x", user + ":12ab: x"},
      {"a path that starts like the copy's", copy + ".elf:4:1: ERROR: x",
       copy + ".elf:4:1: ERROR: x"},
      {"a longer name", copy + "x:4:1: ERROR: x", copy + "x:4:1: ERROR: x"},
      {"a path that ends like the copy's", "/other" + copy + ":4:1: ERROR: x",
       "/other" + copy + ":4:1: ERROR: x"},
      {"a folder of that name", copy + "/inner.h:4:1: ERROR: x", copy + "/inner.h:4:1: ERROR: x"},
      {"the excerpt of the added code", "BEGIN { @zz_kestrix_dump_end = 1; }",
       "BEGIN { @zz_kestrix_dump_end = 1; }"},
      {"its marker", "~~~~~", "~~~~~"},
      {"no path", "ERROR: Unknown error -1: couldn't set RLIMIT_MEMLOCK for bpftrace.",
       "ERROR: Unknown error -1: couldn't set RLIMIT_MEMLOCK for bpftrace."},
      {"nothing", "", ""},
      {"bytes that are not UTF-8", "\xff\xfe 4:1: \x01", "\xff\xfe 4:1: \x01"},
  };
  for (const auto& c : cases) EXPECT_EQ(p.InUsersTerms(c.message), c.want) << c.name;

  // The script's last line counts without a newline too; an empty script has none.
  auto cut = PreparedScript::Write(Source("k:f {\n  @a = count();"), {"a"}, k017);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut.value()->InUsersTerms(cut.value()->Path() + ":2:3-4: ERROR: x"),
            user + ":2:3-4: ERROR: x");
  EXPECT_EQ(cut.value()->InUsersTerms(cut.value()->Path() + ":3:1-6: ERROR: x"),
            user +
                ":3:1-6: ERROR: x (in the code kestrix adds after the script's last line, 2: the "
                "script may be unfinished)");
  auto empty = PreparedScript::Write(Source(""), {}, k017);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value()->InUsersTerms(empty.value()->Path() + ":2:1-6: ERROR: x"),
            user + ":2:1-6: ERROR: x (in the code kestrix adds: the script is empty)");
}

TEST_F(Prepared, ResolvesTheIncludeFolderOfARelativePath) {
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(scripts_.path());
  errors::Result<ScriptSource> missing = ReadScript("tcp.lat.bt");
  // The working folder belongs to the whole process, so it is put back before the ASSERT below can
  // end the test here.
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
  // The script was named by a relative path, yet the include folder must come out as the full
  // path.
  EXPECT_EQ(prepared.value()->IncludeDir(), scripts_.path());
}

}  // namespace
}  // namespace kestrix::bpftrace
