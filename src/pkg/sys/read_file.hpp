// Reads a whole file into memory, with an error that names the operation and the path.
//
//   errors::Result<std::string> text = sys::ReadFile("/etc/orv-exporter/kestrix.yaml");
//   // on failure: "open /etc/orv-exporter/kestrix.yaml: No such file or directory"
//
// Safe from any thread.
#pragma once

#include <string>

#include "pkg/errors/error.hpp"

namespace kestrix::sys {

errors::Result<std::string> ReadFile(const std::string& path);

// The same into `contents`, whose memory is reused: for a file read again and again, such as a
// file of /proc. On failure `contents` holds what was read before it.
errors::Error ReadFileInto(const std::string& path, std::string& contents);

}  // namespace kestrix::sys
