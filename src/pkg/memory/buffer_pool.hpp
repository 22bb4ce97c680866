// A few spare byte buffers kept between uses, so that the large buffers of a scrape (the reply,
// the encoded text) reuse memory the previous scrape already touched instead of faulting in
// fresh pages every time; bounded, so that the memory of an unusually large reply is given back
// at once.
//
//   std::string body = memory::ReplyBuffers().Take(expected);   // empty; with capacity when a
//   ...;                                                      // spare fits
//   w.WriteOwned(std::move(body));            // the writer gives it back once it is sent
//   memory::ReplyBuffers().Give(std::move(other));   // or directly; kept when not too large
//
// Safe from several threads.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <string>
#include <vector>

#include "pkg/sync/mutex.hpp"

namespace kestrix::memory {

class BufferPool {
 public:
  // Keeps at most `maxSpares` buffers of at most `maxBytes` capacity each.
  BufferPool(size_t maxSpares, size_t maxBytes) : maxSpares_(maxSpares), maxBytes_(maxBytes) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // Buffers smaller than this are not worth keeping: the heap serves them from memory it holds.
  static constexpr size_t kMinBytes = size_t{64} * 1024;

  // An empty buffer: for `expected` bytes of kMinBytes or more, the spare with the least
  // capacity that still holds them, else the largest spare; otherwise a new one.
  std::string Take(size_t expected) {
    if (expected < kMinBytes) return {};
    sync::MutexLock lock(mu_);
    if (spares_.empty()) return {};
    size_t pick = 0;
    for (size_t i = 1; i < spares_.size(); ++i) {
      size_t have = spares_[i].capacity(), best = spares_[pick].capacity();
      bool fits = have >= expected, bestFits = best >= expected;
      if ((fits && (!bestFits || have < best)) || (!fits && !bestFits && have > best)) pick = i;
    }
    std::string out = std::move(spares_[pick]);
    spares_.erase(spares_.begin() + static_cast<std::ptrdiff_t>(pick));
    out.clear();
    return out;
  }

  // Takes `buffer` back for a later Take, or frees it. A buffer too large to keep comes from a
  // scrape of unusual size, whose other large buffers have mostly been freed by now: with it,
  // the memory the heap holds free goes back to the system, rather than staying resident until
  // a scrape as large comes.
  void Give(std::string&& buffer) {
    if (buffer.capacity() > maxBytes_) {
      std::string().swap(buffer);
      ::malloc_trim(0);
      return;
    }
    if (buffer.capacity() < kMinBytes) return;
    std::string kept = std::move(buffer);
    sync::MutexLock lock(mu_);
    if (spares_.size() < maxSpares_) spares_.push_back(std::move(kept));
  }

 private:
  const size_t maxSpares_;
  const size_t maxBytes_;
  sync::Mutex mu_;
  std::vector<std::string> spares_ KESTRIX_GUARDED_BY(mu_);
};

// The process's pool of reply-sized buffers: the server's writers give a reply's buffer back to
// it once the reply is sent, and a handler that builds a large body takes its buffer from it, so
// that the same memory goes round from scrape to scrape.
BufferPool& ReplyBuffers();

}  // namespace kestrix::memory
