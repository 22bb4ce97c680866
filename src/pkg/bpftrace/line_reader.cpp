#include "pkg/bpftrace/line_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/logger/plain.hpp"
#include "pkg/memory/huge_pages.hpp"

namespace kestrix::bpftrace {
namespace {

// A buffer grown for one huge line is given back once it is empty, so that a single map of
// tens of megabytes does not keep its memory for the rest of the run. One up to this size is
// kept: the next answer, as large, then reads into pages already there instead of faulting in
// and zeroing its whole size again (a map of 230,000 histogram series prints a line of 8 MB,
// which the buffer's doubling holds in 16 MB and a block).
constexpr size_t kShrinkAboveBytes = size_t{32} * 1024 * 1024;

// What a pipe holds unless told otherwise.
constexpr size_t kSmallPipeBytes = size_t{64} * 1024;

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline for poll: -1 for none, 0 once it has passed.
int PollTimeout(const Clock::time_point* deadline) {
  if (deadline == nullptr) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

}  // namespace

LineReader::LineReader(sys::UniqueFd fd, int exitedFd, size_t maxLineBytes, size_t blockBytes)
    : fd_(std::move(fd)),
      exitedFd_(exitedFd),
      maxLineBytes_(maxLineBytes),
      blockBytes_(std::max<size_t>(blockBytes, 1)) {
  // A pipe as large as a block, where the system allows it: a map of many megabytes then comes
  // through in a few large reads, not hundreds of 64 KiB ones, each a wake-up of the reader and
  // of bpftrace. Not a pipe, not allowed, or smaller blocks: the pipe stays as it is.
  if (blockBytes_ > kSmallPipeBytes) {
    (void)::fcntl(fd_.get(), F_SETPIPE_SZ,
                  static_cast<int>(std::min(blockBytes_, kReadBlockBytes)));
  }
}

LineRead LineReader::ReadLine() { return read(nullptr); }

LineRead LineReader::ReadLine(std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  return read(&deadline);
}

bool LineReader::HasLine() const {
  return eof_ || (scanned_ < end_ && std::memchr(buf_.get() + scanned_, '\n', end_ - scanned_));
}

void LineReader::WaitForOutput(int interruptFd) const {
  pollfd fds[3] = {{fd_.get(), POLLIN, 0}, {exitedFd_, POLLIN, 0}, {interruptFd, POLLIN, 0}};
  while (::poll(fds, 3, -1) < 0 && errno == EINTR) {
  }
}

LineRead LineReader::read(const Clock::time_point* deadline) {
  for (;;) {
    std::string_view line;
    if (takeLine(line)) return {LineRead::kLine, line, paddingAfter(line)};
    if (eof_) {
      // The last line may lack its line feed.
      if (start_ < end_ && !skipping_) {
        line = std::string_view(buf_.get() + start_, end_ - start_);
        if (line.back() == '\r') line.remove_suffix(1);
        start_ = scanned_ = end_;
        linesRead_.fetch_add(1, std::memory_order_relaxed);
        return {LineRead::kLine, line, paddingAfter(line)};
      }
      start_ = scanned_ = end_;
      skipping_ = false;
      return {LineRead::kEnd, {}};
    }
    switch (fill(deadline)) {
      case Fill::kData:
      case Fill::kEnd:
        break;
      case Fill::kTimedOut:
        return {LineRead::kTimedOut, {}};
    }
  }
}

bool LineReader::takeLine(std::string_view& line) {
  for (;;) {
    const char* base = buf_.get();
    const void* found =
        scanned_ < end_ ? std::memchr(base + scanned_, '\n', end_ - scanned_) : nullptr;
    if (found == nullptr) {
      scanned_ = end_;
      if (skipping_) {
        start_ = scanned_ = end_;  // nothing of an over-long line is kept
      } else if (end_ - start_ > maxLineBytes_) {
        startSkipping();
        start_ = scanned_ = end_;
      }
      return false;
    }
    size_t feed = static_cast<const char*>(found) - base;
    size_t length = feed - start_;
    // Every line feed ends a line, delivered or skipped.
    linesRead_.fetch_add(1, std::memory_order_relaxed);
    if (skipping_) {
      skipping_ = false;
    } else if (length > maxLineBytes_) {
      startSkipping();
      skipping_ = false;
    } else {
      line = std::string_view(base + start_, length);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start_ = scanned_ = feed + 1;
      return true;
    }
    start_ = scanned_ = feed + 1;
  }
}

size_t LineReader::paddingAfter(std::string_view line) const {
  return static_cast<size_t>(buf_.get() + bufSize_ - (line.data() + line.size()));
}

void LineReader::startSkipping() {
  skipping_ = true;
  logger::Plainf("bpftrace output line longer than {} bytes skipped", maxLineBytes_);
}

void LineReader::reserveBlock() {
  if (start_ == end_) {
    start_ = end_ = scanned_ = 0;
    if (bufSize_ > kShrinkAboveBytes) {
      buf_.reset();
      bufSize_ = 0;
    }
  }
  // Room for a whole block and the padding behind it, so that a line ending at the end of a
  // read still has its padding.
  if (bufSize_ - end_ >= blockBytes_ + kLinePadding) return;
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    scanned_ -= start_;
    start_ = 0;
  }
  if (bufSize_ - end_ < blockBytes_ + kLinePadding) {
    // A buffer given back after a huge answer grows straight to that size again: the next
    // answer tends to be as large, and growing by doubling copies it over and over. The new
    // room is not filled: only what the pipe brings is touched.
    size_t size = std::max({bufSize_ * 2, end_ + blockBytes_ + kLinePadding, regrowTo_});
    regrowTo_ = 0;
    std::unique_ptr<char[]> grown = std::make_unique_for_overwrite<char[]>(size);
    memory::AdviseHugePages(grown.get(), size);
    if (end_ > 0) std::memcpy(grown.get(), buf_.get(), end_);
    buf_ = std::move(grown);
    bufSize_ = size;
  }
}

void LineReader::Trim() {
  if (start_ != end_ || bufSize_ <= kShrinkAboveBytes) return;
  regrowTo_ = bufSize_;
  start_ = end_ = scanned_ = 0;
  buf_.reset();
  bufSize_ = 0;
}

LineReader::Fill LineReader::fill(const Clock::time_point* deadline) {
  reserveBlock();
  for (;;) {
    // The pipe, then the exit notice when there is one: -1 is not watched.
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {exitedFd_, POLLIN, 0}};
    int n = ::poll(fds, 2, PollTimeout(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      eof_ = true;  // the descriptor cannot be watched: nothing more will be read
      return Fill::kEnd;
    }
    if (n == 0) return Fill::kTimedOut;
    if (fds[0].revents == 0) {
      // Only the exit notice is ready: the writer is gone and the pipe is drained.
      eof_ = true;
      return Fill::kEnd;
    }
    ssize_t got = ::read(fd_.get(), buf_.get() + end_, blockBytes_);
    if (got > 0) {
      end_ += static_cast<size_t>(got);
      // The padding behind the last line holds no stale memory, only zeros.
      std::memset(buf_.get() + end_, 0, kLinePadding);
      bytesRead_.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
      return Fill::kData;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    eof_ = true;
    return Fill::kEnd;
  }
}

}  // namespace kestrix::bpftrace
