#include "pkg/prom/zstd.hpp"

#include <zstd.h>

#include <memory>

#include "pkg/memory/huge_pages.hpp"

namespace kestrix::prom {

namespace {

struct ContextDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
using Context = std::unique_ptr<ZSTD_CCtx, ContextDeleter>;

// A context is not safe to share and keeps its tables from call to call; each thread keeps one.
ZSTD_CCtx* ThreadContext() {
  thread_local Context context(ZSTD_createCCtx());
  return context.get();
}

}  // namespace

errors::Error Zstd(std::string_view in, std::string& out, int level) {
  ZSTD_CCtx* c = ThreadContext();
  if (c == nullptr) return errors::Error("cannot set up zstd compression: out of memory");
  size_t bound = ZSTD_compressBound(in.size());
  if (ZSTD_isError(bound)) {
    out.clear();
    return errors::Errorf("zstd compression failed: {}", ZSTD_getErrorName(bound));
  }
  size_t n = 0;
  if (out.capacity() >= bound) {
    // Memory the caller already holds: filling it costs no page faults.
    out.resize(bound);
    n = ZSTD_compressCCtx(c, out.data(), out.size(), in.data(), in.size(), level);
    if (!ZSTD_isError(n)) out.resize(n);
  } else {
    // As for gzip: only as much of the block is touched as the compressed frame takes.
    std::unique_ptr<char[]> block = std::make_unique_for_overwrite<char[]>(bound);
    memory::AdviseHugePages(block.get(), bound);
    n = ZSTD_compressCCtx(c, block.get(), bound, in.data(), in.size(), level);
    if (!ZSTD_isError(n)) out.assign(block.get(), n);
  }
  if (ZSTD_isError(n)) {
    out.clear();
    return errors::Errorf("zstd compression failed: {}", ZSTD_getErrorName(n));
  }
  return {};
}

}  // namespace kestrix::prom
