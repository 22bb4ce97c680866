// Asks the kernel to back a large, freshly allocated buffer with transparent huge pages where
// the system lets programs opt in ("madvise" mode). A scrape of a million series fills a few
// hundred megabytes of new memory; faulting it in by 2 MiB pages instead of 4 KiB ones takes a
// fraction of the time, on virtual machines above all.
//
//   std::vector<Sample> samples;
//   samples.reserve(n);
//   memory::AdviseHugePages(samples.data(), samples.capacity() * sizeof(Sample));
//
// Call it before the buffer is first written. A hint only: it changes no contents, and where
// huge pages are off (or the buffer is small) nothing happens. Safe from any thread.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace kestrix::memory {

// Buffers smaller than this are left alone: they hold few whole huge pages.
inline constexpr size_t kHugePageAdviceBytes = size_t{8} * 1024 * 1024;
inline constexpr size_t kHugePageBytes = size_t{2} * 1024 * 1024;

inline void AdviseHugePages(const void* data, size_t bytes) {
  if (data == nullptr || bytes < kHugePageAdviceBytes) return;
  // Only the whole huge pages inside the buffer: the advice must not reach memory around it.
  uintptr_t begin = reinterpret_cast<uintptr_t>(data);
  uintptr_t first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  uintptr_t last = (begin + bytes) & ~(kHugePageBytes - 1);
  if (last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace kestrix::memory
