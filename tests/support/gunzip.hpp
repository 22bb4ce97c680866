// Decompresses a gzip stream, or a raw deflate stream, with zlib, for checking what was
// compressed (tests, benchmarks).
#pragma once

#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>

namespace kestrix::testing {

// The content of one complete stream that fills `in` exactly: a gzip member for windowBits
// 15 + 16, a raw deflate stream for -15; none when it is not one.
inline std::optional<std::string> Inflate(std::string_view in, int windowBits) {
  z_stream zs{};
  if (inflateInit2(&zs, windowBits) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[1 << 16];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole) return std::nullopt;
  return out;
}

// The content of one complete gzip member that fills `in` exactly; none when it is not one.
inline std::optional<std::string> Gunzip(std::string_view in) { return Inflate(in, 15 + 16); }

// The content of one complete raw deflate stream that fills `in` exactly.
inline std::optional<std::string> InflateRaw(std::string_view in) { return Inflate(in, -15); }

}  // namespace kestrix::testing
