// Opening a file that configuration names, where anything may be found by the time it is
// opened: the open never waits (a named pipe with no one at its other end would hold the thread
// for ever), and what it finds is refused unless it is of a kind the caller takes, with an error
// that says what was found instead.
//
//   errors::Result<sys::UniqueFd> fd = sys::OpenFile(path, O_RDONLY, sys::kRegularFile);
//   // a named pipe: "open /etc/orv-exporter/web.yml: is a named pipe, not a regular file"
//
// The path is looked at before it is opened, so that a device or a pipe is not even opened
// (opening some devices does something), and the descriptor once more after, in case the file
// was swapped in between. The descriptor comes back blocking, as an ordinary open leaves it.
// Safe from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "pkg/errors/error.hpp"
#include "pkg/sys/fd.hpp"

namespace kestrix::sys {

// The kinds of file a caller takes, to be or-ed together.
enum FileKinds : unsigned {
  kRegularFile = 1u << 0,
  kCharacterDevice = 1u << 1,  // /dev/null, a terminal
  // Whatever this process's own standard output or standard error is, a pipe to a container's
  // log collector for instance, when the path names it (/dev/stderr, /proc/self/fd/2).
  kOwnStandardStream = 1u << 2,
};

// Opens `path` with `flags` (O_CLOEXEC and O_NOCTTY are added) and `mode` for a file it
// creates. Errors: "open <path>: <the system's reason>" ("Is a directory" for a directory), or
// when the file is of no kind in `kinds`, "open <path>: is a named pipe, not a regular file"
// (the kinds taken named after "not"). When `systemError` is given it is set to the errno of a
// failed call, or to 0 (success, or a refusal of the file's kind).
errors::Result<UniqueFd> OpenFile(const std::string& path, int flags, unsigned kinds,
                                  mode_t mode = 0, int* systemError = nullptr);

namespace detail {
// OpenFile with this process's own system calls, whatever the route (file_access.hpp).
errors::Result<UniqueFd> OpenFileHere(const std::string& path, int flags, unsigned kinds,
                                      mode_t mode = 0, int* systemError = nullptr);
}  // namespace detail

// Whether the file whose status is `st` is of one of `kinds`.
bool IsOfKind(const struct stat& st, unsigned kinds);

// What `st` describes, for a refusal, "is a named pipe, not a regular file", or empty when it is
// of one of `kinds`.
std::string KindRefusal(const struct stat& st, unsigned kinds);

}  // namespace kestrix::sys
