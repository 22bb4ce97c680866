// A fresh folder for a test's files, removed with everything in it when the object goes, and the
// reading and writing of whole files that tests do there.
//
//   TempDir dir;
//   std::string config = dir.Write("kestrix.yaml", "port: 9100\n");
//   WriteFile(dir / "script.bt", "BEGIN { @a = 1; }\n");
//   EXPECT_EQ(ReadFile(dir / "script.bt"), "BEGIN { @a = 1; }\n");
//
// Not thread-safe itself: create it on the test's own thread; other threads and children may use
// the folder meanwhile.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace kestrix::testing {

// Replaces the file's content with `content`.
inline void WriteFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The file's whole content; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A folder of the test's own (kestrix-test-XXXXXX under the system's temporary directory).
class TempDir {
 public:
  // A failure to make the folder fails the test that asked for it.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrix-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
      return;
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The path of `name` in the folder, as text: what configuration files and command lines take.
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

  // Writes `content` into the file `name` in the folder and returns its path.
  std::string Write(std::string_view name, std::string_view content) const {
    std::string file = *this / name;
    WriteFile(file, content);
    return file;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace kestrix::testing
