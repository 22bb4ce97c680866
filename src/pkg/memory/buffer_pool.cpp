#include "pkg/memory/buffer_pool.hpp"

namespace kestrix::memory {

// Reply buffers kept between requests: a scrape's reply of several megabytes then reuses the
// memory of the one before. Three: a scrape's text, its compressed form, and one more for a
// scrape of another form; none beyond 32 MiB, as the text of a histogram map of 10,000 keys
// takes about 24 MiB of room.
constexpr size_t kKeptReplies = 3;
constexpr size_t kKeptReplyBytes = size_t{32} * 1024 * 1024;

BufferPool& ReplyBuffers() {
  static BufferPool pool(kKeptReplies, kKeptReplyBytes);
  return pool;
}

}  // namespace kestrix::memory
