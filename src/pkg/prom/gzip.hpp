// gzip compression of a whole reply body at the default level (6), in one call.
//
//   std::string compressed;
//   if (auto err = prom::Gzip(body, compressed)) ...;
//
// Two implementations produce the same kind of stream (a valid gzip member): libdeflate, which
// compresses a whole buffer at once and is the faster of the two (see bench/gzip_bench.cpp), and
// zlib, kept for comparison. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.hpp"

namespace kestrix::prom {

inline constexpr int kGzipLevel = 6;

// Replaces `out` with `in` compressed by libdeflate.
errors::Error GzipLibdeflate(std::string_view in, std::string& out);

// Replaces `out` with `in` compressed by zlib.
errors::Error GzipZlib(std::string_view in, std::string& out);

// The one the handler uses.
inline errors::Error Gzip(std::string_view in, std::string& out) { return GzipLibdeflate(in, out); }

}  // namespace kestrix::prom
