// Telling whether files read once have changed since, without reading them again.
#include "pkg/webconfig/file_stamp.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "support/temp_dir.hpp"

namespace kestrix::webconfig {
namespace {

// Each case gets its own folder and a newly read file, applies one change and asks whether it was
// noticed.
TEST(StampedFiles, SeesEveryKindOfChangeAndNothingElse) {
  const struct {
    const char* name;
    std::function<void(kestrix::testing::TempDir&, const std::string&)> change;
    bool changed;
  } cases[] = {
      {"nothing done", [](auto&, const std::string&) {}, false},
      {"read again", [](auto&, const std::string& p) { (void)StampedFiles().Read(p); }, false},
      {"rewritten in place, longer",
       [](auto& d, const std::string&) { d.Write("f", "version two, longer"); }, true},
      {"replaced by a rename",
       [](auto& d, const std::string& p) {
         // The new file holds the same 9 bytes, so neither text nor size gives the swap away; it
         // must count as a change all the same.
         std::filesystem::rename(d.Write("f.new", "version 1"), p);
       },
       true},
      {"permissions changed", [](auto&, const std::string& p) { ::chmod(p.c_str(), 0600); }, true},
      {"removed", [](auto&, const std::string& p) { std::filesystem::remove(p); }, true},
  };
  for (const auto& c : cases) {
    kestrix::testing::TempDir dir;
    // The mode is then set to 0644 whatever the umask, and before the read, so that 0600 later is
    // a real difference.
    std::string path = dir.Write("f", "version 1");
    ::chmod(path.c_str(), 0644);
    StampedFiles files;
    errors::Result<std::string> text = files.Read(path);
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(text.value(), "version 1");
    c.change(dir, path);
    EXPECT_EQ(files.Changed(), c.changed) << c.name;
  }
}

// A failed read is remembered too: while the file is still missing nothing has changed, and its
// appearance is the change.
TEST(StampedFiles, AFileThatCouldNotBeReadCountsAsChangedOnceItAppears) {
  kestrix::testing::TempDir dir;
  std::string path = dir / "later";
  StampedFiles files;
  errors::Result<std::string> text = files.Read(path);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "open " + path + ": No such file or directory");
  EXPECT_FALSE(files.Changed());
  dir.Write("later", "here now");
  EXPECT_TRUE(files.Changed());
}

// On Linux a folder can be opened for reading, and the error comes only when reading from it. The
// message must still have the form of a failed open.
TEST(StampedFiles, RefusesToReadAFolder) {
  kestrix::testing::TempDir dir;
  StampedFiles files;
  errors::Result<std::string> text = files.Read(dir.path());
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "open " + dir.path().string() + ": Is a directory");
}

}  // namespace
}  // namespace kestrix::webconfig
