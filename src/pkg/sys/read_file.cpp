/*
 * Reads until end of file in fixed chunks, trimming the string to the bytes received after each
 * one, without asking for the file's size.
 */
#include "pkg/sys/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/sys/fd.hpp"

namespace kestrix::sys {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

errors::Error SystemError(std::string_view op, const std::string& path, int err) {
  return errors::Errorf("{} {}: {}", op, path, std::strerror(err));
}

}  // namespace

errors::Result<std::string> ReadFile(const std::string& path) {
  std::string contents;
  if (errors::Error err = ReadFileInto(path, contents)) return err;
  return contents;
}

errors::Error ReadFileInto(const std::string& path, std::string& contents) {
  contents.clear();
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SystemError("open", path, errno);
  for (;;) {
    size_t used = contents.size();
    // With 100 bytes held this grows to 65636; a read of 20 then trims to 120.
    contents.resize(used + kReadChunk);
    ssize_t n = ::read(fd.get(), contents.data() + used, kReadChunk);
    if (n < 0) {
      // Shrinking allocates nothing, so errno still holds read's error below.
      contents.resize(used);
      if (errno == EINTR) continue;
      return SystemError("read", path, errno);
    }
    contents.resize(used + static_cast<size_t>(n));
    // A short read is not the end; only zero bytes is.
    if (n == 0) return {};
  }
}

}  // namespace kestrix::sys
