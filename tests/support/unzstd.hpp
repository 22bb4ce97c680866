// Decompresses a zstd stream with libzstd, for checking what was compressed (tests).
#pragma once

#include <zstd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrix::testing {

// The content of one complete zstd frame that fills `in` exactly; none when it is not one.
inline std::optional<std::string> Unzstd(std::string_view in) {
  size_t frame = ZSTD_findFrameCompressedSize(in.data(), in.size());
  if (ZSTD_isError(frame) || frame != in.size()) return std::nullopt;
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> ds(ZSTD_createDStream(),
                                                                ZSTD_freeDStream);
  if (!ds) return std::nullopt;
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::string out;
  char buf[1 << 16];
  size_t rc = 1;
  while (rc != 0) {
    ZSTD_outBuffer output{buf, sizeof buf, 0};
    rc = ZSTD_decompressStream(ds.get(), &output, &input);
    if (ZSTD_isError(rc)) return std::nullopt;
    out.append(buf, output.pos);
    if (rc != 0 && input.pos == input.size && output.pos < output.size) return std::nullopt;
  }
  return out;
}

}  // namespace kestrix::testing
