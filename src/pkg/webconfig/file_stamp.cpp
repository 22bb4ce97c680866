/*
 * Records what stat says about each file just before it is read, and later tells whether that has
 * altered. Read adds one entry per call to `entries_`; Changed compares each with a fresh StampOf,
 * and Paths lists them.
 */
#include "pkg/webconfig/file_stamp.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "pkg/sys/file_access.hpp"
#include "pkg/sys/read_file.hpp"

namespace kestrix::webconfig {
namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;

int64_t Nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * kNsPerSecond + t.tv_nsec; }

}  // namespace

FileStamp StampOf(const std::string& path) {
  struct stat st {};
  // Only the errno is set, so a file that is still missing compares equal to its earlier stamp and
  // is no change.
  if (int err = sys::ConfiguredFiles().Stat(path, st)) return FileStamp{.error = err};
  return FileStamp{.device = st.st_dev,
                   .inode = st.st_ino,
                   .size = st.st_size,
                   .mode = st.st_mode,
                   .modifiedNs = Nanoseconds(st.st_mtim),
                   .changedNs = Nanoseconds(st.st_ctim)};
}

errors::Result<std::string> StampedFiles::Read(const std::string& path) {
  entries_.push_back(Entry{.path = path, .stamp = StampOf(path)});
  return sys::ReadRegularFile(path, kMaxFileBytes);
}

bool StampedFiles::Changed() const {
  for (const Entry& e : entries_) {
    if (StampOf(e.path) != e.stamp) return true;
  }
  return false;
}

std::vector<std::string> StampedFiles::Paths() const {
  std::vector<std::string> paths;
  for (const Entry& e : entries_) paths.push_back(e.path);
  return paths;
}

}  // namespace kestrix::webconfig
