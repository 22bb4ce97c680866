/*
 * Turns the result of stat into a value that can be compared, and reads a file chunk by chunk into
 * a string. Read records a stamp on every call; Changed takes new stamps and stops at the first
 * that differs. A failing stat is data here, not an error: only the reading itself reports one.
 */
#include "pkg/webconfig/file_stamp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/sys/fd.hpp"

namespace kestrix::webconfig {
namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
// Certificates, keys and the configuration are a few KiB; anything this large was named by
// mistake (a device, a log file) and is not read to its end.
constexpr size_t kMaxFileBytes = 4 << 20;
constexpr size_t kReadChunk = 16 << 10;

int64_t Nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * kNsPerSecond + t.tv_nsec; }

errors::Result<std::string> ReadAll(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errors::Errorf("open {}: {}", path, std::strerror(errno));
  std::string text;
  for (;;) {
    size_t used = text.size();
    if (used > kMaxFileBytes) {
      return errors::Errorf("read {}: larger than {} bytes", path, kMaxFileBytes);
    }
    // The string grows by a full chunk first and is then cut back to what arrived, so a short read
    // leaves no padding. A 20,000-byte file typically grows it to 16,384, then 20,000, and a read
    // of 0 bytes ends the loop.
    text.resize(used + kReadChunk);
    ssize_t n = ::read(fd.get(), text.data() + used, kReadChunk);
    if (n < 0 && errno == EINTR) {
      text.resize(used);
      continue;
    }
    if (n < 0) return errors::Errorf("read {}: {}", path, std::strerror(errno));
    text.resize(used + static_cast<size_t>(n));
    if (n == 0) return text;
  }
}

}  // namespace

FileStamp StampOf(const std::string& path) {
  struct stat st {};
  // A file that stays missing gives the same errno each time, so it does not count as a change.
  if (::stat(path.c_str(), &st) != 0) return FileStamp{.error = errno};
  return FileStamp{.device = st.st_dev,
                   .inode = st.st_ino,
                   .size = st.st_size,
                   .mode = st.st_mode,
                   .modifiedNs = Nanoseconds(st.st_mtim),
                   .changedNs = Nanoseconds(st.st_ctim)};
}

errors::Result<std::string> StampedFiles::Read(const std::string& path) {
  entries_.push_back(Entry{.path = path, .stamp = StampOf(path)});
  return ReadAll(path);
}

bool StampedFiles::Changed() const {
  for (const Entry& e : entries_) {
    if (StampOf(e.path) != e.stamp) return true;
  }
  return false;
}

}  // namespace kestrix::webconfig
