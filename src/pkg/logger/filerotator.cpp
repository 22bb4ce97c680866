#include "pkg/logger/filerotator.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "pkg/sys/file_access.hpp"

namespace kestrix::logger {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0666;
constexpr int kCreateFlags = O_RDWR | O_CREAT | O_TRUNC;
constexpr int kAppendFlags = O_WRONLY | O_APPEND;

// The system's reason in lower case, as in "open /var/log/x.log: permission denied".
std::string Reason(int err) {
  std::string text = std::system_category().message(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

errors::Error PathError(std::string_view op, std::string_view path, int err) {
  return errors::Errorf("{} {}: {}", op, path, Reason(err));
}

// Opens the log file without waiting on what is there (sys::OpenFile): a named pipe put at the
// path would otherwise hold the open, and with it every thread that logs, until someone read
// from it. The system's reasons are in lower case, as in every other error of the rotator.
// `regular` tells whether what was opened is a regular file.
errors::Error OpenLog(const std::string& path, int flags, sys::UniqueFd& fd, bool& regular) {
  int err = 0;
  errors::Result<sys::UniqueFd> opened = sys::OpenFile(path, flags, kLogFileKinds, kFileMode, &err);
  if (!opened.ok()) return err != 0 ? PathError("open", path, err) : opened.error();
  fd = std::move(opened).value();
  struct stat st {};
  regular = ::fstat(fd.get(), &st) != 0 || S_ISREG(st.st_mode);
  return {};
}

TimePoint ModificationTime(const struct stat& st) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool Exists(const std::string& path) {
  struct stat st {};
  return sys::ConfiguredFiles().Stat(path, st) == 0;
}

// The directory part of `path`: everything before its last slash, cleaned of repeated slashes
// and "." and ".." elements; "." when there is no slash.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string dir = std::filesystem::path(path.substr(0, slash + 1)).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "." : dir;
}

// Creates `dir` and its missing parents; failures are left for the open of the file to report.
void MakeDirs(const std::string& dir) {
  for (size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    (void)sys::ConfiguredFiles().MakeDir(dir.substr(0, slash), kDirMode);
  }
  (void)sys::ConfiguredFiles().MakeDir(dir, kDirMode);
}

}  // namespace

FileRotator::FileRotator(std::string basePath, int64_t maxSize, std::chrono::nanoseconds maxAge,
                         Clock now)
    : basePath_(std::move(basePath)), maxSize_(maxSize), maxAge_(maxAge), now_(std::move(now)) {}

FileRotator::~FileRotator() = default;

errors::Error FileRotator::Write(std::string_view bytes) {
  if (errors::Error err = setupCurrent()) return err;
  if (shouldRotate()) {
    if (errors::Error err = rotate()) return err;
  }
  return writeCurrent(bytes);
}

errors::Error FileRotator::Close() {
  // The descriptor is released by close(2) whatever it reports.
  if (int err = current_.close()) return PathError("close", basePath_, err);
  return {};
}

errors::Error FileRotator::setupCurrent() {
  if (current_) return {};
  struct stat st {};
  if (int err = sys::ConfiguredFiles().Stat(basePath_, st); err != 0) {
    if (err != ENOENT) return PathError("stat", basePath_, err);
    if (errors::Error openErr = OpenLog(basePath_, kCreateFlags, current_, regular_))
      return openErr;
    size_ = 0;
    startTime_ = now();
    return {};
  }
  // An existing file is continued, never truncated; its age counts from its last change.
  if (errors::Error openErr = OpenLog(basePath_, kAppendFlags, current_, regular_)) return openErr;
  size_ = static_cast<int64_t>(st.st_size);
  startTime_ = ModificationTime(st);
  return {};
}

bool FileRotator::shouldRotate() {
  if (!regular_) return false;
  if (rotationOwed_ || size_ > maxSize_) return true;
  return now() - startTime_ > maxAge_;
}

errors::Error FileRotator::rotate() {
  // From here until a new file is open, a failure leaves a rotation owed, and no handle.
  rotationOwed_ = true;
  if (errors::Error err = Close()) return err;

  for (int n = keepFiles_ - 1; n >= 1; --n) {
    std::string rotated = getLogPath(n);
    if (!Exists(rotated)) continue;
    if (n == keepFiles_ - 1) {
      if (int err = sys::ConfiguredFiles().Remove(rotated))
        return PathError("remove", rotated, err);
      continue;
    }
    std::string older = getLogPath(n + 1);
    if (int err = sys::ConfiguredFiles().Rename(rotated, older)) {
      return errors::Errorf("rename {} {}: {}", rotated, older, Reason(err));
    }
  }

  std::string first = getLogPath(1);
  if (int err = sys::ConfiguredFiles().Rename(basePath_, first)) {
    return errors::Errorf("rename {} {}: {}", basePath_, first, Reason(err));
  }

  // The rotation is done once the file is moved aside: if the new file cannot be created now,
  // the next write creates it, as for a file that never existed.
  rotationOwed_ = false;
  if (errors::Error openErr = OpenLog(basePath_, kCreateFlags, current_, regular_)) return openErr;
  size_ = 0;
  startTime_ = now();
  return {};
}

std::string FileRotator::getLogPath(int n) const { return fmt::format("{}.{}", basePath_, n); }

errors::Error FileRotator::writeCurrent(std::string_view bytes) {
  size_t written = 0;
  errors::Error failure;
  while (written < bytes.size()) {
    ssize_t n = ::write(current_.get(), bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    failure = n < 0 ? PathError("write", basePath_, errno)
                    : errors::Errorf("write {}: short write", basePath_);
    break;
  }
  if (!failure) {
    size_ += static_cast<int64_t>(written);
    return {};
  }
  if (written > 0) {
    // Cut the torn entry off, so that the next entry starts a line of its own.
    off_t end = ::lseek(current_.get(), 0, SEEK_CUR);
    off_t start = end - static_cast<off_t>(written);
    if (end < 0 || ::ftruncate(current_.get(), start) != 0 ||
        ::lseek(current_.get(), start, SEEK_SET) < 0) {
      size_ += static_cast<int64_t>(written);  // the part stays in the file
    }
  }
  return failure;
}

errors::Error CheckLogPath(const std::string& path) {
  struct stat st {};
  if (sys::ConfiguredFiles().Stat(path, st) != 0)
    return {};  // made, or found wanting, by the first write
  std::string why = sys::KindRefusal(st, kLogFileKinds);
  if (why.empty()) return {};
  return errors::Errorf("log file {}: {}", path, why);
}

std::unique_ptr<FileRotator> NewFileRotator(std::string path, int64_t maxSize,
                                            std::chrono::nanoseconds maxAge,
                                            FileRotator::Clock now) {
  std::string dir = DirOf(path);
  struct stat st {};
  if (sys::ConfiguredFiles().Stat(dir, st) == ENOENT) MakeDirs(dir);
  return std::make_unique<FileRotator>(std::move(path), maxSize, maxAge, std::move(now));
}

}  // namespace kestrix::logger
