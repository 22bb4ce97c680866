/*
 * Reads files to their end in chunks, growing a string before each read and cutting it back to the
 * bytes received. ReadFile and ReadFileInto open the path directly and set no limit.
 * ReadRegularFile goes through the configured route, whose local end, ReadRegularFileHere, also
 * checks the file's kind and size. Both loops retry an interrupted read.
 */
#include "pkg/sys/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "pkg/sys/fd.hpp"
#include "pkg/sys/file_access.hpp"
#include "pkg/sys/open_file.hpp"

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
    contents.resize(used + kReadChunk);
    ssize_t n = ::read(fd.get(), contents.data() + used, kReadChunk);
    if (n < 0) {
      // Drops the tail that was not filled; shrinking allocates nothing, so errno below is still
      // the one read set.
      contents.resize(used);
      if (errno == EINTR) continue;
      return SystemError("read", path, errno);
    }
    contents.resize(used + static_cast<size_t>(n));
    // Only a read of 0 bytes means the end; a short read just leads to another round.
    if (n == 0) return {};
  }
}

errors::Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes) {
  return ConfiguredFiles().ReadRegular(path, maxBytes);
}

namespace detail {

errors::Result<std::string> ReadRegularFileHere(const std::string& path, size_t maxBytes) {
  errors::Result<UniqueFd> opened = detail::OpenFileHere(path, O_RDONLY, kRegularFile);
  if (!opened.ok()) return opened.error();
  // `opened` keeps ownership and closes the descriptor on every return below.
  const UniqueFd& fd = opened.value();
  auto tooLarge = [&] { return errors::Errorf("read {}: larger than {} bytes", path, maxBytes); };
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SystemError("stat", path, errno);
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge();
  // The size told is a hint: the file may grow while it is read, and one byte past the limit
  // is enough to know it is too large.
  std::string contents;
  for (;;) {
    size_t used = contents.size();
    if (used > maxBytes) return tooLarge();
    // Asks for at most one byte past the limit. With maxBytes 100000, a full first read takes
    // 65536 and the next asks for 34465; if that fills too, used is 100001 and the check above
    // refuses the file, while one of exactly 100000 bytes passes.
    size_t want = std::min(kReadChunk, maxBytes + 1 - used);
    contents.resize(used + want);
    ssize_t n = ::read(fd.get(), contents.data() + used, want);
    if (n < 0) {
      contents.resize(used);
      if (errno == EINTR) continue;
      return SystemError("read", path, errno);
    }
    contents.resize(used + static_cast<size_t>(n));
    if (n == 0) return contents;
  }
}

}  // namespace detail
}  // namespace kestrix::sys
