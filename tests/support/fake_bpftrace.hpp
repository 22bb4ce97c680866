// Test helpers around the fake bpftrace (tests/fake_bpftrace.py): temporary scenario files and
// a capture of standard error that can be watched while other threads and children write to it.
//
//   TempDir dir;
//   std::string scenario = dir.Write("s.txt", R"({"type": "attached_probes", "data": {"probes":
//   2}})"); StderrCapture err; auto p = bpftrace::NewProcess(FakeBpftracePath(), scenario);
//   ...
//   EXPECT_TRUE(err.WaitFor("bpftrace process exited", std::chrono::seconds(5)));
//
// Not thread-safe itself: create and read them from the test's own thread.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace kestrix::testing {

inline std::string FakeBpftracePath() {
  return std::string(KESTRIX_TESTS_DIR) + "/fake_bpftrace.py";
}

// A directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrix-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes `content` into the file `name` in the directory and returns its path.
  std::string Write(const std::string& name, std::string_view content) const {
    std::string file = path_ + "/" + name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return file;
  }

 private:
  std::string path_;
};

// Sends standard error (descriptor 2) into a temporary file for the object's lifetime.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    file_ = dir_.path() + "/stderr";
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far.
  std::string Text() const {
    std::fflush(stderr);
    std::ifstream in(file_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Waits until the text holds `needle`, at most `limit`.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (Text().find(needle) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  TempDir dir_;
  std::string file_;
  int saved_ = -1;
};

}  // namespace kestrix::testing
