#include "pkg/sys/open_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/sys/file_access.hpp"

namespace kestrix::sys {
namespace {

std::string_view KindName(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "a regular file";
    case S_IFDIR:
      return "a directory";
    case S_IFIFO:
      return "a named pipe";
    case S_IFSOCK:
      return "a socket";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFLNK:
      return "a symbolic link";
    default:
      return "a file of an unknown kind";
  }
}

// "a regular file", "a regular file or a character device", for the refusal. The standard
// streams are left out: they are an exception made for the process's own, not a kind of file.
std::string KindsTaken(unsigned kinds) {
  std::string names;
  auto add = [&names](std::string_view name) {
    if (!names.empty()) names += " or ";
    names += name;
  };
  if ((kinds & kRegularFile) != 0) add("a regular file");
  if ((kinds & kCharacterDevice) != 0) add("a character device");
  return names;
}

bool SameFile(const struct stat& st, int fd) {
  struct stat own {};
  return ::fstat(fd, &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino;
}

errors::Error OpenError(const std::string& path, std::string_view reason) {
  return errors::Errorf("open {}: {}", path, reason);
}

}  // namespace

bool IsOfKind(const struct stat& st, unsigned kinds) {
  if ((kinds & kRegularFile) != 0 && S_ISREG(st.st_mode)) return true;
  if ((kinds & kCharacterDevice) != 0 && S_ISCHR(st.st_mode)) return true;
  if ((kinds & kOwnStandardStream) != 0 &&
      (SameFile(st, STDOUT_FILENO) || SameFile(st, STDERR_FILENO))) {
    return true;
  }
  return false;
}

std::string KindRefusal(const struct stat& st, unsigned kinds) {
  if (IsOfKind(st, kinds)) return "";
  return "is " + std::string(KindName(st.st_mode)) + ", not " + KindsTaken(kinds);
}

errors::Result<UniqueFd> OpenFile(const std::string& path, int flags, unsigned kinds, mode_t mode,
                                  int* systemError) {
  return ConfiguredFiles().Open(path, flags, kinds, mode, systemError);
}

errors::Result<UniqueFd> detail::OpenFileHere(const std::string& path, int flags, unsigned kinds,
                                              mode_t mode, int* systemError) {
  int ignored = 0;
  int& failed = systemError != nullptr ? *systemError : ignored;
  failed = 0;
  auto systemFailure = [&] {
    failed = errno;
    return OpenError(path, std::strerror(failed));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // A directory is refused in the system's own words, as a write to one would be.
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return systemFailure();
    }
    if (std::string why = KindRefusal(st, kinds); !why.empty()) return OpenError(path, why);
  }
  // Without O_NONBLOCK, a named pipe put in place since the look above would hold the open until
  // someone opened its other end.
  UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode));
  if (!fd) return systemFailure();
  if (::fstat(fd.get(), &st) != 0) return systemFailure();
  if (std::string why = KindRefusal(st, kinds); !why.empty()) return OpenError(path, why);
  int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return systemFailure();
  return fd;
}

}  // namespace kestrix::sys
