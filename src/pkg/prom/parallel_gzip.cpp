#include "pkg/prom/parallel_gzip.hpp"

#include <libdeflate.h>
#include <pthread.h>
#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <array>

#include "pkg/prom/deflate_reopen.hpp"

namespace kestrix::prom {

namespace {

// The gzip header as libdeflate writes it: deflate, no flags, no time, no extra flags, unknown
// system.
constexpr std::array<char, 10> kGzipHeader = {'\x1f', '\x8b', '\x08', '\x00', '\x00',
                                              '\x00', '\x00', '\x00', '\x00', '\xff'};
constexpr size_t kGzipTrailerBytes = 8;

// The output buffers of the first this many pieces are kept from call to call; those of any
// further ones, which only a scrape of unusual size has, are freed after it, so that their
// pages do not stay resident until one as large comes again.
constexpr size_t kKeptPieceBuffers = 16;

void AppendLittleEndian32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

struct ParallelGzip::Compressor {
  struct Free {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
  };
  std::unique_ptr<libdeflate_compressor, Free> c;
};

struct ParallelGzip::Piece {
  size_t begin = 0;  // in the body
  size_t inputBytes = 0;
  std::unique_ptr<uint8_t[]> buffer;  // output, kept from call to call
  size_t capacity = 0;
  size_t size = 0;   // of the output
  uint32_t crc = 0;  // of the piece of the body
  bool ok = false;
};

unsigned ParallelGzip::DefaultThreads() {
  // The cores this process may run on, not those the machine has: a container's cpuset or a
  // taskset leaves it a few of many, and helpers beyond those only take turns on them.
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    return std::max(1, CPU_COUNT(&allowed));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

ParallelGzip::ParallelGzip(unsigned threads, int level, size_t minParallelBytes)
    : level_(level), minParallelBytes_(minParallelBytes) {
  threads = std::max(1u, threads);
  bool levelOK = level >= kGzipMinLevel && level <= kGzipMaxLevel;
  for (unsigned i = 0; i < threads; ++i) {
    auto c = std::make_unique<Compressor>();
    if (levelOK) c->c.reset(libdeflate_alloc_compressor(level));
    compressors_.push_back(std::move(c));
  }
  for (size_t i = 0; i + 1 < compressors_.size(); ++i) {
    threads_.emplace_back([this, i] {
      pthread_setname_np(pthread_self(), "gzip");  // so that the thread can be told apart
      Work(i);
    });
  }
}

ParallelGzip::~ParallelGzip() {
  {
    sync::MutexLock lock(mu_);
    stop_ = true;
  }
  wake_.NotifyAll();
  for (std::thread& t : threads_) t.join();
}

void ParallelGzip::Work(size_t thread) {
  uint64_t seen = 0;
  for (;;) {
    {
      sync::MutexLock lock(mu_);
      while (!stop_ && generation_ == seen) wake_.Wait(lock);
      if (stop_) return;
      seen = generation_;
    }
    CompressPieces(seen, *compressors_[thread]);
  }
}

void ParallelGzip::CompressPieces(uint64_t generation, Compressor& c) {
  for (;;) {
    std::string_view job;
    size_t i = 0;
    {
      // A helper that woke late finds the job done, or another one begun: it takes nothing of
      // a job it was not woken for.
      sync::MutexLock lock(mu_);
      if (generation != generation_ || nextPiece_ >= pieces_.size()) return;
      job = job_;
      i = nextPiece_++;
    }
    CompressPiece(job, i, c);
    bool all = false;
    {
      sync::MutexLock lock(mu_);
      all = ++piecesDone_ == pieces_.size();
    }
    if (all) done_.NotifyOne();
  }
}

void ParallelGzip::CompressPiece(std::string_view job, size_t i, Compressor& c) {
  Piece& p = pieces_[i];
  const auto* in = reinterpret_cast<const uint8_t*>(job.data()) + p.begin;
  p.ok = false;
  size_t need = libdeflate_deflate_compress_bound(c.c.get(), p.inputBytes) + kReopenSlackBytes;
  if (p.capacity < need) {
    // Only as much of it is touched as the compressed piece takes.
    p.buffer = std::make_unique_for_overwrite<uint8_t[]>(need);
    p.capacity = need;
  }
  p.crc = libdeflate_crc32(0, in, p.inputBytes);
  p.size = libdeflate_deflate_compress(c.c.get(), in, p.inputBytes, p.buffer.get(),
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
  if (threads_.empty() || in.size() < minParallelBytes_) return Gzip(in, out, level_);
  if (!busy_.try_lock()) return Gzip(in, out, level_);
  sync::MutexLock busy(busy_, std::adopt_lock);
  for (const auto& c : compressors_) {
    // Memory ran out when it was made, or the level is out of range: the one call says which.
    if (!c->c) return Gzip(in, out, level_);
  }

  // At least one piece per thread; more for a large body, so that the threads share it out.
  size_t count = std::max(compressors_.size(), (in.size() + kPieceBytes - 1) / kPieceBytes);
  uint64_t generation = 0;
  {
    sync::MutexLock lock(mu_);
    pieces_.resize(count);
    // Balanced cuts: every piece is non-empty once the body has as many bytes as there are
    // pieces (an empty one is still a valid stream).
    for (size_t i = 0; i < count; ++i) {
      pieces_[i].begin = in.size() * i / count;
      pieces_[i].inputBytes = in.size() * (i + 1) / count - pieces_[i].begin;
    }
    job_ = in;
    nextPiece_ = 0;
    piecesDone_ = 0;
    generation = ++generation_;
  }
  wake_.NotifyAll();
  CompressPieces(generation, *compressors_.back());
  {
    sync::MutexLock lock(mu_);
    while (piecesDone_ != pieces_.size()) done_.Wait(lock);
  }

  size_t total = kGzipHeader.size() + kGzipTrailerBytes;
  bool ok = true;
  for (const Piece& p : pieces_) {
    total += p.size;
    ok = ok && p.ok;
  }
  errors::Error err;
  if (ok) {
    out.clear();
    out.reserve(total);
    out.append(kGzipHeader.data(), kGzipHeader.size());
    uLong crc = 0;
    for (const Piece& p : pieces_) {
      out.append(reinterpret_cast<const char*>(p.buffer.get()), p.size);
      crc = crc32_combine(crc, p.crc, static_cast<z_off_t>(p.inputBytes));
    }
    AppendLittleEndian32(out, static_cast<uint32_t>(crc));
    // The length modulo 2^32, as gzip records it.
    AppendLittleEndian32(out, static_cast<uint32_t>(in.size()));
  } else {
    // A piece that libdeflate could not compress or whose end could not be reopened: the one
    // call does the whole body instead, and says what went wrong if it fails too.
    err = Gzip(in, out, level_);
  }
  {
    sync::MutexLock lock(mu_);
    job_ = {};
    if (pieces_.size() > kKeptPieceBuffers) pieces_.resize(kKeptPieceBuffers);
    nextPiece_ = pieces_.size();
  }
  return err;
}

}  // namespace kestrix::prom
