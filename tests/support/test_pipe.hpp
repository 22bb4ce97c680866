// A pipe whose read end goes to the code under test and whose write end the test writes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

namespace kestrix {

struct TestPipe {
  TestPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      readFd = fds[0];
      writeFd = fds[1];
    }
  }
  ~TestPipe() { CloseWriter(); }
  TestPipe(const TestPipe&) = delete;
  TestPipe& operator=(const TestPipe&) = delete;

  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(writeFd, bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void CloseWriter() {
    if (writeFd >= 0) ::close(writeFd);
    writeFd = -1;
  }

  int readFd = -1;  // for the reader to own
  int writeFd = -1;
};

}  // namespace kestrix
