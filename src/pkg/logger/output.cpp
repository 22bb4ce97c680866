/*
 * Writes bytes to a descriptor until none are left, and sends standard-error entries through that
 * loop.
 */
#include "pkg/logger/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrix::logger {

errors::Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Errorf("write: {}", std::strerror(errno));
    }
    // After a short write only the rest is sent: 10 bytes with 4 taken leave 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

errors::Error StderrOutput::Write(std::string_view bytes) { return WriteAll(STDERR_FILENO, bytes); }

}  // namespace kestrix::logger
