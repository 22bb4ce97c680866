// gzip with zlib at the handler's level, for comparison with the libdeflate the handler uses.
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.hpp"

namespace kestrix::bench {

// Replaces `out` with `in` compressed by zlib into one gzip member.
errors::Error GzipZlib(std::string_view in, std::string& out);

}  // namespace kestrix::bench
