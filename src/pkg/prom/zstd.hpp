// zstd compression of a whole reply body in one call, for clients that accept the "zstd"
// coding when the handler offers it (promhttp::HandlerOpts::offerZstd).
//
//   std::string compressed;
//   if (auto err = prom::Zstd(body, compressed)) ...;
//
// Level 1: on large expositions it is faster than level 3, zstd's default, and smaller on a
// map, as small on a histogram map (bench/gzip_bench.cpp): 1.06 times level 6 gzip's size on
// the one, 0.55 times on the other, in a fifth to a tenth of level 6 gzip's time. One frame, with
// the body's size in its header. Safe from any thread: each thread keeps its own compression
// context.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.hpp"

namespace kestrix::prom {

inline constexpr int kZstdLevel = 1;

// Replaces `out` with `in` compressed into one zstd frame at `level`. Fails when memory runs
// out or zstd refuses (a body beyond its largest input, a level it does not have).
errors::Error Zstd(std::string_view in, std::string& out, int level = kZstdLevel);

}  // namespace kestrix::prom
