// gzip compression of a whole reply body at the default level (6), in one call.
//
//   std::string compressed;
//   if (auto err = prom::Gzip(body, compressed)) ...;
//
// libdeflate compresses the whole buffer at once; bench/gzip_bench.cpp compares it with zlib.
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.hpp"

namespace kestrix::prom {

inline constexpr int kGzipLevel = 6;

// Replaces `out` with `in` compressed into one gzip member.
errors::Error Gzip(std::string_view in, std::string& out);

}  // namespace kestrix::prom
