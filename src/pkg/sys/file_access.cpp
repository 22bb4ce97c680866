/*
 * Performs file operations with this process's own system calls or through a FileAccess routed in
 * their place. Callers reach both through ConfiguredFiles(), which reads one process-wide atomic
 * pointer and falls back to the local object while that pointer is null. Routing only swaps the
 * pointer; it takes no ownership.
 */
#include "pkg/sys/file_access.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "pkg/sys/open_file.hpp"
#include "pkg/sys/read_file.hpp"

namespace kestrix::sys {
namespace {

// The system call is the argument, so it has finished before errno is read.
int Errno(int rc) { return rc == 0 ? 0 : errno; }

class Local final : public FileAccess {
 public:
  errors::Result<std::string> ReadRegular(const std::string& path, size_t maxBytes) override {
    // Must be the Here variant: ReadRegularFile would go through ConfiguredFiles() and, with
    // nothing routed, come back here without end.
    return detail::ReadRegularFileHere(path, maxBytes);
  }
  errors::Result<UniqueFd> Open(const std::string& path, int flags, unsigned kinds, mode_t mode,
                                int* systemError) override {
    return detail::OpenFileHere(path, flags, kinds, mode, systemError);
  }
  int Stat(const std::string& path, struct stat& st) override {
    return Errno(::stat(path.c_str(), &st));
  }
  int Rename(const std::string& from, const std::string& to) override {
    return Errno(::rename(from.c_str(), to.c_str()));
  }
  int Remove(const std::string& path) override { return Errno(std::remove(path.c_str())); }
  int MakeDir(const std::string& path, mode_t mode) override {
    return Errno(::mkdir(path.c_str(), mode));
  }
};

std::atomic<FileAccess*> route{nullptr};

}  // namespace

FileAccess& LocalFiles() {
  static Local local;
  return local;
}

FileAccess& ConfiguredFiles() {
  FileAccess* routed = route.load(std::memory_order_acquire);
  return routed != nullptr ? *routed : LocalFiles();
}

// The release pairs with the acquire in ConfiguredFiles(): a thread that sees the pointer also
// sees the object built behind it.
void RouteConfiguredFiles(FileAccess& access) { route.store(&access, std::memory_order_release); }

}  // namespace kestrix::sys
