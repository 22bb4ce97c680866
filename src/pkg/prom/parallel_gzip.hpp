// gzip compression of large reply bodies on every core at once, into one ordinary gzip member.
//
//   prom::ParallelGzip gzip;                 // starts one thread per core but the caller's
//   std::string compressed;
//   if (auto err = gzip.Compress(body, compressed)) ...;
//
// What it does, and why. A large scrape's text costs more to compress at level 6 than to write
// (bench/gzip_bench.cpp, one core): 100,000 map keys (6.2 MB) take 30 to 40 ms to write and ~45
// ms to compress; 10,000 histogram keys by 20 buckets (15 MB) 20 to 30 ms and ~110 ms. Faster
// compressors give more bytes than we send: against level 6, libdeflate's levels 1 to 5 and
// ISA-L's igzip (six to ten times as fast at its levels 0 to 2) give 1.06 to 1.23 times the bytes
// on the map, and 1.25 to 1.37 times on the histogram map, whose lines repeat with small changes
// that only level 6's deeper lazy search follows; zlib's level 6 is no smaller and 1.5 to
// 2.5 times as slow. Replies stay within 1.2 times level 6, so the level stays 6 and the work
// is shared out instead: the body is cut into pieces (kPieceBytes at most, and at least one per
// core), which the caller's thread and one helper thread per other core take one at a time and
// compress with libdeflate at level 6; the pieces are then joined the way pigz joins them: each
// but the last reopened at its end (ReopenDeflateEnd: no final block, byte-aligned), one gzip
// header before them, one CRC-32 of the whole body (the pieces' CRCs combined) and its length
// after. Clients read one standard gzip member, 0.2 to 0.6% larger than one call's; on two idle
// cores it takes 0.55 to 0.65 times as long. Pieces are taken, not dealt, because the cores of
// a host we watch are seldom idle: a helper the system keeps waiting holds up the reply by one
// piece at most, and the caller does the rest.
//
// Bodies below kMinParallelBytes (by default) go the one-call way (prom::Gzip): there the
// hand-over to the threads saves too little, and the pieces lose more of their size. So does a
// call made while another is using the threads (two scrapes at once already keep the cores
// busy), and every call on an object with one thread.
//
// Compress may be called from several threads at once. The object owns its threads; its
// destructor, which no call may overlap, stops and joins them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/errors/error.hpp"
#include "pkg/prom/gzip.hpp"
#include "pkg/sync/cond_var.hpp"
#include "pkg/sync/mutex.hpp"

namespace kestrix::prom {

class ParallelGzip {
 public:
  // Below this the pieces are not worth waking the threads for (bench/gzip_bench.cpp,
  // "threshold"): on two idle cores they save half a millisecond at 128 KiB, less below, and
  // their output grows by 2% there, 4% at 32 KiB; on busy cores they save nothing.
  static constexpr size_t kMinParallelBytes = size_t{256} * 1024;
  // The most a piece holds, when the body has more of them than there are threads. Small
  // enough that a caller whose helpers are kept off the cores waits for at most one piece
  // (~7 ms), large enough that each piece's fresh start costs the output little (under 1%).
  static constexpr size_t kPieceBytes = size_t{1} << 20;

  // Compresses on `threads` threads, the caller's among them, at `level` (kGzipMinLevel to
  // kGzipMaxLevel; other levels fail every call), bodies of `minParallelBytes` or more in
  // pieces. Starts threads - 1 threads of its own.
  explicit ParallelGzip(unsigned threads = DefaultThreads(), int level = kGzipLevel,
                        size_t minParallelBytes = kMinParallelBytes);
  ~ParallelGzip();
  ParallelGzip(const ParallelGzip&) = delete;
  ParallelGzip& operator=(const ParallelGzip&) = delete;
  ParallelGzip(ParallelGzip&&) = delete;
  ParallelGzip& operator=(ParallelGzip&&) = delete;

  // Replaces `out` with `in` compressed into one gzip member. Fails when memory runs out.
  errors::Error Compress(std::string_view in, std::string& out);

  // One thread per core this process may run on (its CPU affinity); at least one.
  static unsigned DefaultThreads();

 private:
  struct Compressor;  // a libdeflate compressor; one per thread
  struct Piece;       // one piece of the body: where it is, its output, its CRC

  void Work(size_t thread);
  // Compresses pieces of job `generation` with `c` until none is left to take.
  void CompressPieces(uint64_t generation, Compressor& c);
  // Compresses pieces_[i] of `job`.
  void CompressPiece(std::string_view job, size_t i, Compressor& c);

  const int level_;
  const size_t minParallelBytes_;
  // One per thread: the helpers' by their index, the caller's last.
  std::vector<std::unique_ptr<Compressor>> compressors_;

  sync::Mutex busy_;  // held by the one call that uses the threads

  sync::Mutex mu_;
  sync::CondVar wake_;  // a job is there, or stop_
  sync::CondVar done_;  // every piece of the job is compressed
  // The job in hand. Its pieces are taken one at a time by whichever thread is free, so that a
  // helper the system keeps waiting holds up no more than the piece it took.
  uint64_t generation_ KESTRIX_GUARDED_BY(mu_) = 0;  // counts the jobs handed out
  std::string_view job_ KESTRIX_GUARDED_BY(mu_);
  size_t nextPiece_ KESTRIX_GUARDED_BY(mu_) = 0;
  size_t piecesDone_ KESTRIX_GUARDED_BY(mu_) = 0;
  bool stop_ KESTRIX_GUARDED_BY(mu_) = false;
  // Resized under mu_, outside jobs only; during a job piece i is written by its taker alone.
  std::vector<Piece> pieces_;
  std::vector<std::thread> threads_;  // started last, once the fields above exist
};

}  // namespace kestrix::prom
