// The copy of the script that the exporter runs, with the probe that ends every dump.
#include "pkg/bpftrace/prepared_script.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/fake_bpftrace.hpp"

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

TEST(ScanScript, FindsTheVariablesAndASignalProbeInTheCodeOnly) {
  const struct {
    const char* script;
    std::vector<std::string> variables;
    bool signalProbe;
  } cases[] = {
      {"kprobe:f { @a = count(); @b[comm] = count(); @a++; }", {"a", "b"}, false},
      {"// @commented\n/* @block\n @more */ k:f { @x = 1; }", {"x"}, false},
      {R"(k:f { printf("@notavar %s\n", "@nor"); @y = 1; })", {"y"}, false},
      {"k:f { @ = count(); @_under_9 = 1; }", {"_under_9"}, false},
      {"self:signal:SIGUSR1 { print(@a); }", {"a"}, true},
      {"self : signal : SIGUSR1\n{ }", {}, true},
      {"// self:signal:SIGUSR1 {}\nk:f {}", {}, false},
      {"myself:signal:SIGUSR1 {}", {}, false},
  };
  for (const auto& c : cases) {
    ScriptNames names = ScanScript(c.script);
    EXPECT_EQ(names.variables, c.variables) << c.script;
    EXPECT_EQ(names.signalProbe, c.signalProbe) << c.script;
  }
}

class Prepared : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("RUNTIME_DIRECTORY", runtime_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("RUNTIME_DIRECTORY"); }

  std::string Script(const std::string& text) { return scripts_.Write("tcp.lat.bt", text); }

  TempDir runtime_;
  TempDir scripts_;
};

TEST_F(Prepared, EndsEveryDumpOfOldVersionsWithAScalarThatSortsLast) {
  const std::string original = "k:f { @retrans[comm] = count(); @zzz = 1; }\n";
  std::string path = Script(original);
  for (const std::optional<Version>& version :
       {std::optional<Version>(k017), std::optional<Version>()}) {
    auto prepared = PreparedScript::Write(path, {"retrans"}, version);
    ASSERT_TRUE(prepared.ok()) << prepared.error().message();
    const PreparedScript& p = *prepared.value();
    EXPECT_EQ(std::filesystem::path(p.Path()).filename(), "tcp.lat.bt");
    EXPECT_THAT(p.Path(), StartsWith(runtime_.path() + "/kestrix-"));
    EXPECT_EQ(p.IncludeDir(), scripts_.path());
    EXPECT_EQ(p.End().lastScalar, "zzzzzzzz_kestrix_dump_end");  // longer than "retrans"
    EXPECT_GT(p.End().lastScalar, "zzz");
    EXPECT_GT(p.End().lastScalar, "retrans");
    EXPECT_EQ(p.End().printfMarker, "");
    const std::string copy = Slurp(p.Path());
    EXPECT_THAT(copy, StartsWith(original));
    EXPECT_THAT(copy, HasSubstr("interval:ms:100 { @zzzzzzzz_kestrix_dump_end = 1; }\n"));
    EXPECT_THAT(p.Unused(), IsEmpty());
  }
}

TEST_F(Prepared, PrintsTheVariablesOnSignalForNewVersions) {
  const std::string original = "k:f { @b = count(); @a[comm] = hist(1); }";
  auto prepared = PreparedScript::Write(Script(original), {"b", "a", "missing", "a"}, k023);
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  const PreparedScript& p = *prepared.value();
  EXPECT_EQ(p.End().lastScalar, "");
  EXPECT_THAT(p.End().printfMarker, StartsWith("kestrix-dump-end-"));
  EXPECT_TRUE(p.End().printfMarker.ends_with("\n"));
  const std::string marker = p.End().printfMarker.substr(0, p.End().printfMarker.size() - 1);
  EXPECT_THAT(Slurp(p.Path()),
              HasSubstr("self:signal:SIGUSR1\n{\n  print(@a);\n  print(@b);\n  printf(\"" + marker +
                        "\\n\");\n}\n"));
  // A variable the script never names cannot be printed: bpftrace would refuse the script.
  EXPECT_THAT(p.Unused(), ElementsAre("missing"));
}

TEST_F(Prepared, RefusesAScriptWithItsOwnSignalProbeOnNewVersions) {
  std::string path = Script("self:signal:SIGUSR1 { print(@a); } k:f { @a = 1; }");
  auto refused = PreparedScript::Write(path, {"a"}, k023);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), HasSubstr("has a self:signal:SIGUSR1 probe of its own"));
  EXPECT_THAT(refused.error().message(), HasSubstr("remove it from the script"));
  // Nothing was left behind.
  EXPECT_TRUE(std::filesystem::is_empty(runtime_.path()));
}

TEST_F(Prepared, LivesInAPrivateFolderRemovedWithIt) {
  std::string folder;
  {
    auto prepared = PreparedScript::Write(Script("k:f { @a = 1; }"), {"a"}, k017);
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
  auto prepared = PreparedScript::Write("tcp.lat.bt", {}, k017);
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(prepared.ok());  // no such script yet: the error names it
  EXPECT_THAT(prepared.error().message(), HasSubstr("tcp.lat.bt"));
  Script("k:f {}");
  std::filesystem::current_path(scripts_.path());
  prepared = PreparedScript::Write("tcp.lat.bt", {}, k017);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(prepared.ok());
  EXPECT_EQ(prepared.value()->IncludeDir(), scripts_.path());
}

}  // namespace
}  // namespace kestrix::bpftrace
