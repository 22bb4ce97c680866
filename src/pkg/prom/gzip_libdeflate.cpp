#include <libdeflate.h>

#include <memory>

#include "pkg/prom/gzip.hpp"

namespace kestrix::prom {

namespace {

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

// A compressor is not safe to share and costs some memory to set up; each thread keeps one.
libdeflate_compressor* ThreadCompressor() {
  thread_local Compressor compressor(libdeflate_alloc_compressor(kGzipLevel));
  return compressor.get();
}

}  // namespace

errors::Error GzipLibdeflate(std::string_view in, std::string& out) {
  libdeflate_compressor* c = ThreadCompressor();
  if (c == nullptr) return errors::Error("cannot set up gzip compression: out of memory");
  out.resize(libdeflate_gzip_compress_bound(c, in.size()));
  size_t n = libdeflate_gzip_compress(c, in.data(), in.size(), out.data(), out.size());
  if (n == 0) {
    out.clear();
    return errors::Error("gzip compression failed");
  }
  out.resize(n);
  return {};
}

}  // namespace kestrix::prom
