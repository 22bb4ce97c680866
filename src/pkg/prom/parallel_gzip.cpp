#include "pkg/prom/parallel_gzip.hpp"

#include <libdeflate.h>
#include <pthread.h>
#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <new>
#include <utility>

#include "pkg/prom/deflate_reopen.hpp"

namespace kestrix::prom {

namespace {

// The gzip header as libdeflate writes it: deflate, no flags, no time, no extra flags, unknown
// system.
constexpr std::array<char, 10> kGzipHeader = {'\x1f', '\x8b', '\x08', '\x00', '\x00',
                                              '\x00', '\x00', '\x00', '\x00', '\xff'};
// After the reopened pieces: an empty final block (fixed codes, nothing but its end), as zlib
// ends a stream after a sync flush.
constexpr std::array<char, 2> kFinalBlock = {'\x03', '\x00'};
constexpr size_t kGzipTrailerBytes = 8;

// The output buffers of this many pieces are kept from member to member; those of any further
// ones, which only a scrape of unusual size has, are freed after it, so that their pages do not
// stay resident until one as large comes again. And the input buffers of a stream's pieces, as
// many as it holds at once, for the next stream's text.
constexpr size_t kKeptOutputs = 16;
constexpr size_t kKeptInputs = ParallelGzip::kWaitingPieces + 2;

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
  std::string owned;    // the input, when the piece holds it
  std::string_view in;  // the input: `owned`, or the caller's; none once compressed
  size_t inputBytes = 0;
  // The output: a raw deflate stream, reopened at its end; only as much of the buffer is
  // touched as the compressed piece takes.
  std::unique_ptr<uint8_t[]> out;
  size_t capacity = 0;
  size_t size = 0;
  uint32_t crc = 0;  // of the input
  bool ok = false;
  bool done = false;
};

struct ParallelGzip::Job {
  // A deque, so that a piece stays where it is while more are added.
  std::deque<Piece> pieces;
  size_t next = 0;    // the first piece nobody has taken
  size_t done = 0;    // pieces compressed
  size_t reused = 0;  // the first piece whose input has not been handed back or freed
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
  const bool levelOK = level >= kGzipMinLevel && level <= kGzipMaxLevel;
  for (unsigned i = 0; levelOK && i + 1 < threads; ++i) {
    auto c = std::make_unique<Compressor>();
    c->c.reset(libdeflate_alloc_compressor(level));
    // Out of memory already: fewer helpers.
    if (!c->c) break;
    compressors_.push_back(std::move(c));
  }
  for (size_t i = 0; i < compressors_.size(); ++i) {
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
  for (;;) {
    Job* job = nullptr;
    Piece* piece = nullptr;
    {
      sync::MutexLock lock(mu_);
      while (!stop_ && (piece = takePiece()) == nullptr) wake_.Wait(lock);
      if (stop_) return;
      job = job_;
    }
    CompressPiece(*job, *piece, compressors_[thread]->c.get());
  }
}

ParallelGzip::Piece* ParallelGzip::takePiece() {
  if (job_ == nullptr || job_->next >= job_->pieces.size()) return nullptr;
  Piece& p = job_->pieces[job_->next++];
  giveOutput(p);
  return &p;
}

void ParallelGzip::giveOutput(Piece& p) {
  if (p.out || spareOutputs_.empty()) return;
  p.out = std::move(spareOutputs_.back().data);
  p.capacity = spareOutputs_.back().capacity;
  spareOutputs_.pop_back();
}

void ParallelGzip::keepBuffers(Job& job) {
  for (Piece& p : job.pieces) {
    if (p.out && spareOutputs_.size() < kKeptOutputs) {
      spareOutputs_.push_back({std::move(p.out), p.capacity});
    }
    keepInput(p.owned);
  }
}

void ParallelGzip::keepInput(std::string& buffer) {
  // Only a piece's room: a larger buffer was grown for one long series, and goes.
  if (buffer.capacity() < kPieceBytes || buffer.capacity() > 2 * kPieceBytes) return;
  if (spareInputs_.size() >= kKeptInputs) return;
  buffer.clear();
  spareInputs_.push_back(std::move(buffer));
}

std::string ParallelGzip::PieceBuffer() {
  sync::MutexLock lock(mu_);
  if (spareInputs_.empty()) return {};
  std::string buffer = std::move(spareInputs_.back());
  spareInputs_.pop_back();
  return buffer;
}

void ParallelGzip::KeepPieceBuffer(std::string&& buffer) {
  std::string kept = std::move(buffer);
  sync::MutexLock lock(mu_);
  keepInput(kept);
}

libdeflate_compressor* ParallelGzip::callerCompressor() const {
  return level_ >= kGzipMinLevel && level_ <= kGzipMaxLevel ? ThreadCompressor(level_) : nullptr;
}

void ParallelGzip::CompressPiece(Job& job, Piece& p, libdeflate_compressor* c) {
  bool ok = false;
  if (c != nullptr) {
    const auto* in = reinterpret_cast<const uint8_t*>(p.in.data());
    const size_t need = libdeflate_deflate_compress_bound(c, p.in.size()) + kReopenSlackBytes;
    if (p.capacity < need) {
      try {
        // Only as much of it is touched as the compressed piece takes.
        p.out = std::make_unique_for_overwrite<uint8_t[]>(need);
        p.capacity = need;
      } catch (const std::bad_alloc&) {
        p.out.reset();
        p.capacity = 0;
      }
    }
    if (p.out) {
      p.crc = libdeflate_crc32(0, in, p.in.size());
      p.size = libdeflate_deflate_compress(c, in, p.in.size(), p.out.get(),
                                           p.capacity - kReopenSlackBytes);
      if (p.size > 0) {
        errors::Result<size_t> open = ReopenDeflateEnd({p.out.get(), p.capacity}, p.size);
        if (open.ok()) {
          p.size = open.value();
          ok = true;
        }
      }
    }
  }
  {
    sync::MutexLock lock(mu_);
    p.ok = ok;
    p.done = true;
    ++job.done;
  }
  done_.NotifyAll();
}

errors::Error ParallelGzip::Compress(std::string_view in, std::string& out) {
  if (threads_.empty() || in.size() < minParallelBytes_) return Gzip(in, out, level_);
  Stream stream(*this);
  if (!stream.parallel_) return Gzip(in, out, level_);
  // At least one piece per thread; more for a large body, so that the threads share it out.
  // Balanced cuts: every piece is non-empty once the body has as many bytes as there are
  // pieces (an empty one is still a valid stream).
  const size_t count = std::max(threads_.size() + 1, (in.size() + kPieceBytes - 1) / kPieceBytes);
  for (size_t i = 0; i < count; ++i) {
    const size_t begin = in.size() * i / count;
    stream.AddView(in.substr(begin, in.size() * (i + 1) / count - begin));
  }
  if (errors::Error err = stream.Finish(out)) {
    // A piece libdeflate could not compress, or whose end could not be reopened: the one call
    // does the whole body instead, and says what went wrong if it fails too.
    return Gzip(in, out, level_);
  }
  return {};
}

ParallelGzip::Stream::Stream(ParallelGzip& gzip) : gzip_(gzip), job_(std::make_unique<Job>()) {
  if (gzip_.threads_.empty() || gzip_.busy_.exchange(true, std::memory_order_acquire)) return;
  parallel_ = true;
  sync::MutexLock lock(gzip_.mu_);
  gzip_.job_ = job_.get();
}

ParallelGzip::Stream::~Stream() {
  {
    sync::MutexLock lock(gzip_.mu_);
    if (parallel_) {
      // No helper takes a piece from now on; those taken are finished before the job goes.
      job_->pieces.resize(job_->next);
      while (job_->done < job_->next) gzip_.done_.Wait(lock);
      gzip_.job_ = nullptr;
    }
    gzip_.keepBuffers(*job_);
  }
  if (parallel_) gzip_.busy_.store(false, std::memory_order_release);
}

ParallelGzip::Piece& ParallelGzip::Stream::compressNow(std::string_view in) {
  Piece& piece = job_->pieces.emplace_back();
  piece.in = in;
  piece.inputBytes = in.size();
  {
    sync::MutexLock lock(gzip_.mu_);
    gzip_.giveOutput(piece);
  }
  gzip_.CompressPiece(*job_, piece, gzip_.callerCompressor());
  piece.in = {};
  return piece;
}

void ParallelGzip::Stream::AddView(std::string_view in) {
  if (!parallel_) {
    compressNow(in);
    return;
  }
  {
    sync::MutexLock lock(gzip_.mu_);
    Piece& piece = job_->pieces.emplace_back();
    piece.in = in;
    piece.inputBytes = in.size();
  }
  gzip_.wake_.NotifyOne();
}

void ParallelGzip::Stream::Add(std::string& piece) {
  std::string text = std::move(piece);
  piece = std::string();
  if (!parallel_) {
    // On the caller's thread at once: the input goes back for the next piece straight away.
    compressNow(text);
    piece = std::move(text);
    piece.clear();
    return;
  }
  Piece* own = nullptr;
  {
    sync::MutexLock lock(gzip_.mu_);
    Job& job = *job_;
    Piece& p = job.pieces.emplace_back();
    p.owned = std::move(text);
    p.in = p.owned;
    p.inputBytes = p.owned.size();
    // The input of the oldest piece compressed by now goes back to the caller, to be written
    // into again; those of the others compressed since are freed.
    bool handedBack = false;
    while (job.reused < job.next && job.pieces[job.reused].done) {
      Piece& spent = job.pieces[job.reused++];
      spent.in = {};
      if (!handedBack) {
        piece = std::move(spent.owned);
        piece.clear();
        handedBack = true;
      }
      std::string().swap(spent.owned);
    }
    // Or one kept from an earlier stream.
    if (!handedBack && !gzip_.spareInputs_.empty()) {
      piece = std::move(gzip_.spareInputs_.back());
      gzip_.spareInputs_.pop_back();
    }
    // Text written faster than it is compressed waits a little, not without end.
    if (job.pieces.size() - job.next > kWaitingPieces) own = gzip_.takePiece();
  }
  gzip_.wake_.NotifyOne();
  if (own != nullptr) gzip_.CompressPiece(*job_, *own, gzip_.callerCompressor());
}

void ParallelGzip::Stream::Drain() {
  if (!parallel_) return;
  for (;;) {
    Piece* piece = nullptr;
    {
      sync::MutexLock lock(gzip_.mu_);
      piece = gzip_.takePiece();
      if (piece == nullptr) {
        while (job_->done < job_->pieces.size()) gzip_.done_.Wait(lock);
        return;
      }
    }
    gzip_.CompressPiece(*job_, *piece, gzip_.callerCompressor());
  }
}

errors::Error ParallelGzip::Stream::Finish(std::string& out) {
  if (finished_) return errors::Error("gzip compression failed: the stream is spent");
  finished_ = true;
  Drain();
  if (gzip_.level_ < kGzipMinLevel || gzip_.level_ > kGzipMaxLevel) {
    return errors::Errorf("gzip compression failed: no level {}", gzip_.level_);
  }
  // Every piece is done now and no helper touches them: read without the lock.
  size_t total = kGzipHeader.size() + kFinalBlock.size() + kGzipTrailerBytes;
  for (const Piece& p : job_->pieces) {
    if (!p.ok) return errors::Error("gzip compression failed: out of memory");
    total += p.size;
  }
  out.clear();
  out.reserve(total);
  out.append(kGzipHeader.data(), kGzipHeader.size());
  uLong crc = 0;
  uint64_t inputBytes = 0;
  for (const Piece& p : job_->pieces) {
    out.append(reinterpret_cast<const char*>(p.out.get()), p.size);
    crc = crc32_combine(crc, p.crc, static_cast<z_off_t>(p.inputBytes));
    inputBytes += p.inputBytes;
  }
  out.append(kFinalBlock.data(), kFinalBlock.size());
  AppendLittleEndian32(out, static_cast<uint32_t>(crc));
  // The length modulo 2^32, as gzip records it.
  AppendLittleEndian32(out, static_cast<uint32_t>(inputBytes));
  return {};
}

}  // namespace kestrix::prom
