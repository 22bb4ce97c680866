// How the program reaches the files that its configuration names (the configuration file, the
// scripts, the web configuration with its certificates and keys, the log files): with its own
// system calls, or, when it runs without the rights to open them, by asking a process that has
// them.
//
//   sys::RouteConfiguredFiles(broker);   // once, at start, before any other thread
//   errors::Result<std::string> text = sys::ReadRegularFile(path, 1 << 20);   // asks `broker`
//
// ReadRegularFile, OpenFile and the file operations of the log (Stat, Rename, Remove, MakeDir on
// ConfiguredFiles()) go through the one route. Safe from any thread once routed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "pkg/errors/error.hpp"
#include "pkg/sys/fd.hpp"

namespace kestrix::sys {

class FileAccess {
 public:
  virtual ~FileAccess() = default;
  // ReadRegularFile and OpenFile, as read_file.hpp and open_file.hpp say.
  virtual errors::Result<std::string> ReadRegular(const std::string& path, size_t maxBytes) = 0;
  virtual errors::Result<UniqueFd> Open(const std::string& path, int flags, unsigned kinds,
                                        mode_t mode, int* systemError) = 0;
  // The system calls of the same names: 0, or the errno of the failure.
  virtual int Stat(const std::string& path, struct stat& st) = 0;
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  virtual int Remove(const std::string& path) = 0;
  virtual int MakeDir(const std::string& path, mode_t mode) = 0;
};

// This process's own system calls.
FileAccess& LocalFiles();

// Where the files that configuration names are reached: LocalFiles() until routed.
FileAccess& ConfiguredFiles();
// Sends every access to such a file through `access`, which outlives every use.
void RouteConfiguredFiles(FileAccess& access);

}  // namespace kestrix::sys
