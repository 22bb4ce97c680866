// Test helpers around the fake bpftrace (tests/fake_bpftrace.py): where it is, and a capture of
// standard error that can be watched while other threads and children write to it.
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
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "support/temp_dir.hpp"

namespace kestrix::testing {

inline std::string FakeBpftracePath() {
  return std::string(KESTRIX_TESTS_DIR) + "/fake_bpftrace.py";
}

// Sends standard error (descriptor 2) into a temporary file for the object's lifetime.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    file_ = dir_ / "stderr";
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
