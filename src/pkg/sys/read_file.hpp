// Reads a whole file into memory, with an error that names the operation and the path.
//
//   errors::Result<std::string> text = sys::ReadFile("/etc/orv-exporter/kestrix.yaml");
//   // on failure: "open /etc/orv-exporter/kestrix.yaml: No such file or directory"
//   errors::Result<std::string> pem = sys::ReadRegularFile(certPath, 4 << 20);
//   // a named pipe: "open /etc/kestrix/tls.crt: is a named pipe, not a regular file"
//
// ReadRegularFile is for files that anyone who can write to their folder may replace while the
// program runs (a certificate, a web configuration): it never waits on what it finds there and
// never reads more than it was told to.
// Safe from any thread.
#pragma once

#include <string>

#include "pkg/errors/error.hpp"

namespace kestrix::sys {

errors::Result<std::string> ReadFile(const std::string& path);

// The same into `contents`, whose memory is reused: for a file read again and again, such as a
// file of /proc. On failure `contents` holds what was read before it.
errors::Error ReadFileInto(const std::string& path, std::string& contents);

// Reads the regular file at `path` whole, opened without waiting (see OpenFile): a named pipe,
// a device, a socket or a directory is refused, and so is a file of more than `maxBytes`
// ("read <path>: larger than <maxBytes> bytes"), which is not read to its end.
errors::Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes);

namespace detail {
// ReadRegularFile with this process's own system calls, whatever the route (file_access.hpp).
errors::Result<std::string> ReadRegularFileHere(const std::string& path, size_t maxBytes);
}  // namespace detail

}  // namespace kestrix::sys
