// Reopening the end of a complete raw deflate stream, so that another stream can follow it and
// the two read as one: what joining independently compressed pieces into one gzip member takes.
//
//   size_t n = libdeflate_deflate_compress(c, piece, pieceSize, buf, cap - kReopenSlackBytes);
//   errors::Result<size_t> open = prom::ReopenDeflateEnd({buf, cap}, n);
//   // buf[0, open.value()) now ends byte-aligned, without a final block
//
// libdeflate writes only complete streams: the last block is marked final, and the stream ends
// wherever in its last byte that block's end-of-block code does. Neither is recorded anywhere
// but in the stream itself, so this walks the stream's blocks (decoding their Huffman codes, but
// not the data) to find them; it costs 6 to 14% of compressing the piece at level 6. Pure
// function; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pkg/errors/error.hpp"

namespace kestrix::prom {

// How many bytes past the stream's end ReopenDeflateEnd may write.
inline constexpr size_t kReopenSlackBytes = 5;

// `buffer` holds one complete raw deflate stream in its first `size` bytes, and room for
// kReopenSlackBytes more. Clears the final mark of its last block and ends it with an empty
// stored block (what zlib's Z_SYNC_FLUSH writes), so that it ends on a byte boundary with no
// final block; returns its new size. Fails, leaving the buffer in no particular state, when the
// bytes are not exactly one valid stream or the buffer has no room.
errors::Result<size_t> ReopenDeflateEnd(std::span<uint8_t> buffer, size_t size);

}  // namespace kestrix::prom
