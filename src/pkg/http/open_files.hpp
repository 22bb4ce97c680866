// Raising the process's soft limit of open files to its hard limit, as Go's runtime does at
// start-up: a server's connection cap, not a descriptor limit left at a shell's default of 1024,
// should be what stops new connections.
//
//   errors::Result<http::OpenFilesLimit> limit = http::RaiseOpenFilesLimit();
//   if (limit.ok()) logger::Debugf("open files: {} (was {})", limit.value().now, ...);
//
// Call it once during start-up, before threads that open descriptors run.
#pragma once

#include <cstdint>

#include "pkg/errors/error.hpp"

namespace kestrix::http {

struct OpenFilesLimit {
  uint64_t before = 0;  // the soft limit found
  uint64_t now = 0;     // the soft limit in force afterwards
};

// Sets the soft limit to the hard one (left alone when it is already there). Fails when the
// limits cannot be read or set.
errors::Result<OpenFilesLimit> RaiseOpenFilesLimit();

}  // namespace kestrix::http
