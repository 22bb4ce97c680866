// gzip compression of a whole reply body in one call, on the calling thread.
//
//   std::string compressed;
//   if (auto err = prom::Gzip(body, compressed)) ...;
//
// libdeflate compresses the whole buffer at once, at level 6 unless told otherwise. This is the
// path for small replies, and the fallback of the parallel one (pkg/prom/parallel_gzip.hpp),
// which takes over large replies. Safe from any thread: each thread keeps its own compressors.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.hpp"

struct libdeflate_compressor;

namespace kestrix::prom {

// Level 6: on the expositions of histogram maps, where each key's lines repeat with small
// changes, levels 1 to 5 give a quarter to a third more bytes (bench/gzip_bench.cpp), and the
// levels above it cost more for little.
inline constexpr int kGzipLevel = 6;
inline constexpr int kGzipMinLevel = 1;
inline constexpr int kGzipMaxLevel = 12;

// Replaces `out` with `in` compressed into one gzip member, at `level` (kGzipMinLevel to
// kGzipMaxLevel). Fails when the level is out of range or memory runs out.
errors::Error Gzip(std::string_view in, std::string& out, int level = kGzipLevel);

// The calling thread's libdeflate compressor at `level` (kGzipMinLevel to kGzipMaxLevel), made
// on first use and kept for the thread's life; none when memory ran out.
libdeflate_compressor* ThreadCompressor(int level);

}  // namespace kestrix::prom
