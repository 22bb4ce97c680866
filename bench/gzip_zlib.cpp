/*
 * Compresses in a single deflate call, with the output buffer sized for the worst case beforehand,
 * so there is no loop to refill or drain buffers.
 */
#include "gzip_zlib.hpp"

#include <zlib.h>

#include <limits>

#include "pkg/prom/gzip.hpp"

namespace kestrix::bench {

namespace {

// 15 bits of window, plus 16 for a gzip header and trailer instead of zlib's.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;

}  // namespace

errors::Error GzipZlib(std::string_view in, std::string& out) {
  // zlib counts input in a uInt, so a longer body would be cut short by the cast below.
  if (in.size() > std::numeric_limits<uInt>::max()) {
    return errors::Error("gzip compression failed: body too large");
  }
  z_stream zs{};
  if (deflateInit2(&zs, prom::kGzipLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return errors::Error("cannot set up gzip compression");
  }
  // The bound depends on the window and memory level, hence after deflateInit2.
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  // Under Z_FINISH even Z_OK means unfinished output.
  if (rc != Z_STREAM_END) {
    out.clear();
    return errors::Errorf("gzip compression failed: zlib error {}", rc);
  }
  out.resize(n);
  return {};
}

}  // namespace kestrix::bench
