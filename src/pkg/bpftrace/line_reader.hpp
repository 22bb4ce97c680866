// The line reader over bpftrace's standard output: splits the byte stream of a pipe at line
// feeds, reading the pipe in large blocks into one growing buffer.
//
//   LineReader reader(std::move(pipeReadEnd), exitedFd);
//   LineRead r = reader.ReadLine(std::chrono::seconds(5));
//   if (r.status == LineRead::kLine) use(r.line);   // valid until the next call on `reader`
//
// A carriage return just before a line feed is dropped; the last line may lack its line feed.
// bpftrace prints a whole map on one line, so a line may be tens of megabytes long: lines of up
// to kMaxLineBytes are delivered, and a longer one is reported on the plain line logger and
// skipped, the reader going on with the line after it.
//
// Not safe for concurrent use: one reader at a time (the handshake, then the output drain).
// Stats and WaitForOutput alone may be used from any thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "pkg/sys/fd.hpp"

namespace kestrix::bpftrace {

// The longest line delivered, line feed not counted. Large enough for a map of about a million
// keys; a longer line is skipped rather than ending the reader.
inline constexpr size_t kMaxLineBytes = size_t{64} * 1024 * 1024;
// Bytes the reader keeps readable after the end of every line it delivers: what a JSON reader
// that reads ahead in blocks needs.
inline constexpr size_t kLinePadding = 64;
// How much one read of the pipe asks for.
inline constexpr size_t kReadBlockBytes = size_t{1} * 1024 * 1024;

// The outcome of one read.
struct LineRead {
  enum Status {
    kLine,      // `line` holds the next line
    kEnd,       // the output has ended: the writer closed the pipe, or has exited and the pipe
                // is drained
    kTimedOut,  // no complete line arrived within the time allowed
  };
  Status status = kEnd;
  // The line without its line feed; points into the reader's buffer and stays valid until the
  // next call on the reader.
  std::string_view line;
  // How many bytes after the line's end may be read (their content is unspecified), so that a
  // parser that reads ahead can work on the line where it lies. The reader gives at least
  // kLinePadding; a line from elsewhere may give none.
  size_t padding = 0;
};

class LineReader {
 public:
  // Owns `fd`, the read end of a pipe (a blocking descriptor). `exitedFd`, when not -1, is a
  // descriptor that the reader only watches (its owner keeps it open longer) and that becomes
  // readable once the writer has exited; from then on, an empty pipe means the output has ended
  // even if another process still holds the pipe's write end. `maxLineBytes` is the longest line
  // delivered; `blockBytes` how much one read of the pipe asks for (and the buffer's first size).
  explicit LineReader(sys::UniqueFd fd, int exitedFd = -1, size_t maxLineBytes = kMaxLineBytes,
                      size_t blockBytes = kReadBlockBytes);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Waits as long as it takes for the next line or the end of the output.
  LineRead ReadLine();
  // Waits at most `timeout` for the next line.
  LineRead ReadLine(std::chrono::milliseconds timeout);

  // Whether the next ReadLine can deliver a line or the end without waiting for the pipe.
  bool HasLine() const;
  // The descriptors that become readable when there is output to read or the output has ended:
  // the pipe, and the exit notice (-1 when there is none). Only to be watched, never read.
  int PipeFd() const { return fd_.get(); }
  int ExitedFd() const { return exitedFd_; }
  // Waits until the pipe has output, the writer has exited or `interruptFd` (-1: none) is
  // readable, without reading anything. The one call that may run while another thread reads.
  void WaitForOutput(int interruptFd) const;

  // Gives back a buffer grown for a huge line once all it holds has been delivered, so that
  // the memory of a large answer is not kept while nothing is read; it grows back to that
  // size at the next read.
  void Trim();

  // What has been read so far: the bytes taken from the pipe, and the lines ended (delivered,
  // and over-long ones skipped).
  struct Stats {
    uint64_t bytes = 0;
    uint64_t lines = 0;
  };
  Stats ReadStats() const {
    return {bytesRead_.load(std::memory_order_relaxed), linesRead_.load(std::memory_order_relaxed)};
  }

 private:
  enum class Fill { kData, kEnd, kTimedOut };

  LineRead read(const std::chrono::steady_clock::time_point* deadline);
  // Takes the next complete line out of the buffer, skipping over-long lines; false when the
  // buffer holds no complete line.
  bool takeLine(std::string_view& line);
  // Reads one block into the buffer, waiting until the deadline (none: for ever).
  Fill fill(const std::chrono::steady_clock::time_point* deadline);
  // Makes room for one block behind the buffered bytes.
  void reserveBlock();
  void startSkipping();
  // The bytes of the buffer behind `line`, one of its lines.
  size_t paddingAfter(std::string_view line) const;

  sys::UniqueFd fd_;
  int exitedFd_;
  size_t maxLineBytes_;
  size_t blockBytes_;
  // Bytes [start_, end_) are buffered and not yet delivered; [end_, bufSize_) is room, of which
  // only the kLinePadding bytes behind end_ are set.
  std::unique_ptr<char[]> buf_;
  size_t bufSize_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
  size_t scanned_ = 0;  // no line feed in [start_, scanned_)
  bool eof_ = false;
  bool skipping_ = false;  // dropping the rest of an over-long line, up to its line feed
  size_t regrowTo_ = 0;    // the size of the buffer Trim gave back
  // Written by the reading thread only, read from any thread.
  std::atomic<uint64_t> bytesRead_{0};
  std::atomic<uint64_t> linesRead_{0};
};

}  // namespace kestrix::bpftrace
