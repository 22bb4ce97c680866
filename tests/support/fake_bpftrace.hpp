// Test helpers around the fake bpftrace (tests/fake_bpftrace.py): where it is; a shell stand-in
// for the cases the fake does not play (a child that hangs, ignores a signal, records how it was
// asked); and a capture of standard error that can be watched while other threads and children
// write to it.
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
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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

// Writes an executable shell script that stands in for bpftrace: it answers `--version` as
// bpftrace `version` does (so that kestrix does not wait out its question) and otherwise runs
// `body`, in which `$script` is the last argument (kestrix's copy of the script), the shell
// function `dump_end` prints the line that ends a dump, as bpftrace 0.17 prints it on that copy,
// and `attached N` the probe report of a script with N probes, which counts the probes kestrix's
// copy adds. Returns `path`.
inline std::filesystem::path WriteShellBpftrace(const std::filesystem::path& path,
                                                std::string_view body,
                                                std::string_view version = "0.17.0") {
  WriteFile(path,
            "#!/bin/sh\n"
            "if [ \"$1\" = --version ]; then echo 'bpftrace v" +
                std::string(version) +
                "'; exit 0; fi\n"
                "for script; do :; done\n"
                // The line that ends a dump of bpftrace 0.17: the scalar that kestrix's copy of
                // the script sets when it begins.
                "dump_end() {\n"
                "  s=$(sed -n 's/^BEGIN { @\\([A-Za-z0-9_]*\\) = 1; }$/\\1/p' \"$script\" "
                "2>/dev/null)\n"
                "  [ -n \"$s\" ] && echo \"{\\\"type\\\": \\\"map\\\", \\\"data\\\": "
                "{\\\"@$s\\\": 1}}\"\n"
                "}\n"
                // The probe report of a script with N probes of its own, counting, as bpftrace
                // does, those kestrix's copy adds (each after a comment of its own).
                "attached() {\n"
                "  n=$(( $1 + $(grep -c '^// Added by kestrix' \"$script\" 2>/dev/null) ))\n"
                "  echo \"{\\\"type\\\": \\\"attached_probes\\\", \\\"data\\\": "
                "{\\\"probes\\\": $n}}\"\n"
                "}\n" +
                std::string(body) + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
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
