// gzip compression of large reply bodies on every core at once, into one ordinary gzip member:
// of a whole body, or of one whose text comes piece by piece as it is written.
//
//   prom::ParallelGzip gzip;                 // starts one thread per core but the caller's
//   std::string compressed;
//   if (auto err = gzip.Compress(body, compressed)) ...;
//
//   prom::ParallelGzip::Stream stream(gzip);  // the text as it is written
//   stream.Add(piece);                        // compressed while the next piece is written
//   if (auto err = stream.Finish(compressed)) ...;
//
// What it does, and why. A large scrape's text costs more to compress at level 6 than to write
// (bench/gzip_bench.cpp, one core): 100,000 map keys (6.2 MB) take 15 to 40 ms to write and 25 to
// 45 ms to compress; 10,000 histogram keys by 20 buckets (15 MB) 10 to 30 ms and 65 to 110 ms.
// Faster compressors give more bytes than we send: against level 6, libdeflate's levels 1 to 5
// and ISA-L's igzip (six to ten times as fast at its levels 0 to 2) give 1.06 to 1.23 times the
// bytes on the map, and 1.25 to 1.37 times on the histogram map, whose lines repeat with small
// changes that only level 6's deeper lazy search follows; zlib's level 6 is no smaller and 1.5 to
// 2.5 times as slow. So the level stays 6 and the work is shared out instead: the body is cut
// into pieces (kPieceBytes at most, and at least one per core), which the caller's thread and
// one helper thread per other core take one at a time and compress with libdeflate at level 6;
// the pieces are then joined the way pigz joins them: each reopened at its end (ReopenDeflateEnd:
// no final block, byte-aligned), one gzip header before them, an empty final block after them,
// one CRC-32 of the whole body (the pieces' CRCs combined) and its length. Clients read one
// standard gzip member, 0.2 to 0.6% larger than one call's; on two idle cores it takes 0.55 to
// 0.65 times as long. Pieces are taken, not dealt, because the cores of a host we watch are
// seldom idle: a helper the system keeps waiting holds up the reply by one piece at most, and the
// caller does the rest.
//
// A Stream takes the pieces as the text is written, so that compressing overlaps writing and the
// text is never whole in memory: the helpers compress each piece as it comes, and the caller
// takes one itself whenever more than kWaitingPieces wait (the text is written faster than it is
// compressed), so that a few pieces at most are held.
//
// Bodies below kMinParallelBytes (by default) go the one-call way (prom::Gzip): there the
// hand-over to the threads saves too little, and the pieces lose more of their size. A call or
// stream that comes while another is using the threads (two scrapes at once already keep the
// cores busy), and every one on an object with one thread, compresses on the caller's thread
// alone: in one call, or a stream piece by piece as it comes.
//
// Compress, and Streams, may be used from several threads at once (one Stream by one thread).
// The object owns its threads; its destructor, which no call or Stream may overlap, stops and
// joins them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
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
  // The pieces a Stream lets wait for the helpers before its caller compresses one itself.
  static constexpr size_t kWaitingPieces = 2;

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

  class Stream;

  // A buffer to write a Stream's text into (empty, with the room of a piece when one is kept),
  // and back with it once spent, so that each stream writes into memory the one before touched.
  std::string PieceBuffer();
  void KeepPieceBuffer(std::string&& buffer);

  // One thread per core this process may run on (its CPU affinity); at least one.
  static unsigned DefaultThreads();

 private:
  struct Compressor;  // a helper thread's libdeflate compressor
  struct Piece;       // one piece of a member: its input, its output, its CRC
  struct Job;         // the pieces of one member

  void Work(size_t thread);
  // Takes the next piece of the job in hand that nobody has taken, if any.
  Piece* takePiece() KESTRIX_REQUIRES(mu_);
  // Compresses `piece` of `job` with `c` (the one of the thread that took it; none: the piece
  // fails), then counts it done.
  void CompressPiece(Job& job, Piece& piece, libdeflate_compressor* c);
  // The calling thread's compressor at the object's level; none for a level out of range.
  libdeflate_compressor* callerCompressor() const;
  // Gives `piece` a kept output buffer, if it has none and one is there.
  void giveOutput(Piece& piece) KESTRIX_REQUIRES(mu_);
  // Keeps what it can of the buffers of a spent job for the next ones.
  void keepBuffers(Job& job) KESTRIX_REQUIRES(mu_);
  // Keeps `buffer` for a later piece's text when it has a piece's room and few are kept.
  void keepInput(std::string& buffer) KESTRIX_REQUIRES(mu_);

  const int level_;
  const size_t minParallelBytes_;
  // The helpers' compressors, by their index.
  std::vector<std::unique_ptr<Compressor>> compressors_;

  std::atomic<bool> busy_{false};  // a call or Stream uses the threads

  sync::Mutex mu_;
  sync::CondVar wake_;  // a piece is there to take, or stop_
  sync::CondVar done_;  // a piece is compressed
  // The member being compressed on the threads, if any: its pieces are taken one at a time by
  // whichever thread is free, so that a helper the system keeps waiting holds up no more than
  // the piece it took.
  Job* job_ KESTRIX_GUARDED_BY(mu_) = nullptr;
  bool stop_ KESTRIX_GUARDED_BY(mu_) = false;
  // Buffers of spent pieces, kept for the next ones so that each member reuses memory the one
  // before touched: outputs, and a stream's input text.
  struct Output {
    std::unique_ptr<uint8_t[]> data;
    size_t capacity = 0;
  };
  std::vector<Output> spareOutputs_ KESTRIX_GUARDED_BY(mu_);
  std::vector<std::string> spareInputs_ KESTRIX_GUARDED_BY(mu_);
  std::vector<std::thread> threads_;  // started last, once the fields above exist
};

// One gzip member whose input comes in pieces. Each piece added is compressed while the caller
// goes on: by the helper threads when the Stream has them, else at once by the caller. Finish
// compresses what is left, the caller helping, and joins the pieces. Used by one thread.
class ParallelGzip::Stream {
 public:
  // Takes the helper threads of `gzip` when no other call or Stream uses them.
  explicit Stream(ParallelGzip& gzip);
  // Waits for the helpers still compressing its pieces.
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Takes the bytes of `piece` (moved, not copied) to compress after those added before, and
  // leaves `piece` empty: with the room of an earlier piece that is compressed by now, when
  // there is one, for the caller to write the next piece into.
  void Add(std::string& piece);

  // Compresses the pieces not yet compressed and replaces `out` with the whole member. Fails
  // when memory ran out for a piece, or the level is out of range; the Stream is spent after it.
  errors::Error Finish(std::string& out);

 private:
  friend class ParallelGzip;
  // Adds `in`, which must outlive the Stream, without taking it.
  void AddView(std::string_view in);
  // Compresses `in` as the next piece on the calling thread, at once: a Stream without the
  // helpers.
  Piece& compressNow(std::string_view in);
  // The caller's share: compresses pieces nobody has taken until none is left, then waits for
  // those the helpers took.
  void Drain();

  ParallelGzip& gzip_;
  std::unique_ptr<Job> job_;
  bool parallel_ = false;  // it has set gzip_.busy_, and the helpers take its pieces
  bool finished_ = false;
};

}  // namespace kestrix::prom
