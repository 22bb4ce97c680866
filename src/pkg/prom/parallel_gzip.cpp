#include "pkg/prom/parallel_gzip.hpp"

#include <libdeflate.h>
#include <pthread.h>
#include <zlib.h>

#include <algorithm>
#include <array>

#include "pkg/memory/huge_pages.hpp"
#include "pkg/prom/deflate_reopen.hpp"

namespace kestrix::prom {

namespace {

// The gzip header as libdeflate writes it: deflate, no flags, no time, no extra flags, unknown
// system.
constexpr std::array<char, 10> kGzipHeader = {'\x1f', '\x8b', '\x08', '\x00', '\x00',
                                              '\x00', '\x00', '\x00', '\x00', '\xff'};
constexpr size_t kGzipTrailerBytes = 8;

// A piece's output buffer larger than this is freed after the call: it comes from a scrape of
// unusual size, and keeping it would keep its pages resident until one as large comes again.
constexpr size_t kMaxKeptPieceBytes = size_t{16} * 1024 * 1024;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

void AppendLittleEndian32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

struct ParallelGzip::Piece {
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor;
  std::unique_ptr<uint8_t[]> buffer;  // output, kept from call to call
  size_t capacity = 0;
  size_t size = 0;        // of the output
  size_t inputBytes = 0;  // of the piece of the body
  uint32_t crc = 0;       // of the piece of the body
  bool ok = false;
};

unsigned ParallelGzip::DefaultThreads() {
  return std::max(1u, std::thread::hardware_concurrency());
}

ParallelGzip::ParallelGzip(unsigned threads, int level, size_t minParallelBytes)
    : level_(level), minParallelBytes_(minParallelBytes) {
  threads = std::max(1u, threads);
  bool levelOK = level >= kGzipMinLevel && level <= kGzipMaxLevel;
  for (unsigned i = 0; i < threads; ++i) {
    auto piece = std::make_unique<Piece>();
    if (levelOK) piece->compressor.reset(libdeflate_alloc_compressor(level));
    pieces_.push_back(std::move(piece));
  }
  for (size_t i = 0; i + 1 < pieces_.size(); ++i) {
    threads_.emplace_back([this, i] {
      pthread_setname_np(pthread_self(), "gzip");  // so that the thread can be told apart
      Work(i);
    });
  }
}

ParallelGzip::~ParallelGzip() {
  {
    std::scoped_lock lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void ParallelGzip::Work(size_t piece) {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
    }
    CompressPiece(piece);
    bool last = false;
    {
      std::scoped_lock lock(mu_);
      last = --pending_ == 0;
    }
    if (last) done_.notify_one();
  }
}

void ParallelGzip::CompressPiece(size_t i) {
  std::string_view job;
  {
    std::scoped_lock lock(mu_);
    job = job_;
  }
  Piece& p = *pieces_[i];
  // Balanced cuts: every piece is non-empty once the body has as many bytes as there are pieces
  // (an empty one is still a valid stream).
  size_t begin = job.size() * i / pieces_.size();
  size_t end = job.size() * (i + 1) / pieces_.size();
  const auto* in = reinterpret_cast<const uint8_t*>(job.data()) + begin;
  p.inputBytes = end - begin;
  p.ok = false;

  size_t need =
      libdeflate_deflate_compress_bound(p.compressor.get(), p.inputBytes) + kReopenSlackBytes;
  if (p.capacity < need) {
    // Only as much of it is touched as the compressed piece takes.
    p.buffer = std::make_unique_for_overwrite<uint8_t[]>(need);
    p.capacity = need;
    memory::AdviseHugePages(p.buffer.get(), need);
  }
  p.crc = libdeflate_crc32(0, in, p.inputBytes);
  p.size = libdeflate_deflate_compress(p.compressor.get(), in, p.inputBytes, p.buffer.get(),
                                       p.capacity - kReopenSlackBytes);
  if (p.size == 0) return;
  if (i + 1 < pieces_.size()) {
    errors::Result<size_t> open = ReopenDeflateEnd({p.buffer.get(), p.capacity}, p.size);
    if (!open.ok()) return;
    p.size = open.value();
  }
  p.ok = true;
}

errors::Error ParallelGzip::Compress(std::string_view in, std::string& out) {
  if (pieces_.size() < 2 || in.size() < minParallelBytes_) return Gzip(in, out, level_);
  std::unique_lock busy(busy_, std::try_to_lock);
  if (!busy.owns_lock()) return Gzip(in, out, level_);
  for (const auto& p : pieces_) {
    // Memory ran out when it was made, or the level is out of range: the one call says which.
    if (!p->compressor) return Gzip(in, out, level_);
  }

  {
    std::scoped_lock lock(mu_);
    job_ = in;
    pending_ = threads_.size();
    ++generation_;
  }
  wake_.notify_all();
  CompressPiece(pieces_.size() - 1);
  {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return pending_ == 0; });
    job_ = {};
  }

  size_t total = kGzipHeader.size() + kGzipTrailerBytes;
  bool ok = true;
  for (const auto& p : pieces_) {
    total += p->size;
    ok = ok && p->ok;
  }
  errors::Error err;
  if (ok) {
    out.clear();
    out.reserve(total);
    out.append(kGzipHeader.data(), kGzipHeader.size());
    uLong crc = 0;
    for (const auto& p : pieces_) {
      out.append(reinterpret_cast<const char*>(p->buffer.get()), p->size);
      crc = crc32_combine(crc, p->crc, static_cast<z_off_t>(p->inputBytes));
    }
    AppendLittleEndian32(out, static_cast<uint32_t>(crc));
    // The length modulo 2^32, as gzip records it.
    AppendLittleEndian32(out, static_cast<uint32_t>(in.size()));
  } else {
    // A piece that libdeflate could not compress or whose end could not be reopened: the one
    // call does the whole body instead, and says what went wrong if it fails too.
    err = Gzip(in, out, level_);
  }
  for (const auto& p : pieces_) {
    if (p->capacity > kMaxKeptPieceBytes) {
      p->buffer.reset();
      p->capacity = 0;
    }
  }
  return err;
}

}  // namespace kestrix::prom
