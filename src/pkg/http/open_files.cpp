/*
 * Lifts the process's soft descriptor limit to its hard limit and reports the soft limit before
 * and after.
 */
#include "pkg/http/open_files.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace kestrix::http {

errors::Result<OpenFilesLimit> RaiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return errors::Errorf("getrlimit RLIMIT_NOFILE: {}", std::strerror(errno));
  }
  OpenFilesLimit out{.before = limit.rlim_cur, .now = limit.rlim_cur};
  if (limit.rlim_cur == limit.rlim_max) return out;
  // rlim_max stays as read; raising only the soft limit up to it needs no privilege.
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return errors::Errorf("setrlimit RLIMIT_NOFILE: {}", std::strerror(errno));
  }
  out.now = limit.rlim_cur;
  return out;
}

}  // namespace kestrix::http
