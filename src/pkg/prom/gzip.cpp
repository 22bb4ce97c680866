#include "pkg/prom/gzip.hpp"

#include <libdeflate.h>

#include <array>
#include <memory>

#include "pkg/memory/huge_pages.hpp"

namespace kestrix::prom {

namespace {

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

}  // namespace

// A compressor is not safe to share and costs some memory to set up; each thread keeps one per
// level it has used (in practice one: the handler's level).
libdeflate_compressor* ThreadCompressor(int level) {
  thread_local std::array<Compressor, kGzipMaxLevel + 1> compressors;
  Compressor& c = compressors[static_cast<size_t>(level)];
  if (!c) c.reset(libdeflate_alloc_compressor(level));
  return c.get();
}

errors::Error Gzip(std::string_view in, std::string& out, int level) {
  if (level < kGzipMinLevel || level > kGzipMaxLevel) {
    return errors::Errorf("gzip compression failed: no level {}", level);
  }
  libdeflate_compressor* c = ThreadCompressor(level);
  if (c == nullptr) return errors::Error("cannot set up gzip compression: out of memory");
  size_t bound = libdeflate_gzip_compress_bound(c, in.size());
  size_t n = 0;
  if (out.capacity() >= bound) {
    // Memory the caller already holds: filling it costs no page faults.
    out.resize(bound);
    n = libdeflate_gzip_compress(c, in.data(), in.size(), out.data(), out.size());
    out.resize(n);
  } else {
    // The bound is about the size of the input, several times what compression gives: an
    // uninitialised block is only touched as far as the compressed stream reaches.
    std::unique_ptr<char[]> block = std::make_unique_for_overwrite<char[]>(bound);
    memory::AdviseHugePages(block.get(), bound);
    n = libdeflate_gzip_compress(c, in.data(), in.size(), block.get(), bound);
    out.assign(block.get(), n);
  }
  if (n == 0) {
    out.clear();
    return errors::Error("gzip compression failed");
  }
  return {};
}

}  // namespace kestrix::prom
