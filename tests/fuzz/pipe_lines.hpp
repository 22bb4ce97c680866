// bpftrace's output for the fuzz targets: the input's bytes written into a pipe whose write end
// is then closed, read back by the line reader the program uses, with a small line limit so
// that over-long lines are met often.
//
//   PipeLines lines(input);
//   for (LineRead r = lines.reader().ReadLine(); r.status == LineRead::kLine; ...) ...
//
// One per input, used from one thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "pkg/bpftrace/line_reader.hpp"

namespace kestrix::fuzz {

// The longest line delivered; longer ones are skipped by the reader.
inline constexpr size_t kFuzzMaxLineBytes = 512;
// How much one read asks for: small, so that lines straddle reads (and a reader per input costs
// little; the program's reader asks for a megabyte at a time).
inline constexpr size_t kFuzzReadBlockBytes = 256;
// Inputs beyond what a pipe holds at once are not tried (libFuzzer's default is 4096 bytes).
inline constexpr size_t kMaxPipeInput = size_t{1} << 16;

class PipeLines {
 public:
  explicit PipeLines(std::string_view input) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) __builtin_trap();
    size_t written = 0;
    while (written < input.size()) {
      ssize_t n = ::write(fds[1], input.data() + written, input.size() - written);
      if (n <= 0) __builtin_trap();
      written += static_cast<size_t>(n);
    }
    ::close(fds[1]);
    reader_ = std::make_unique<bpftrace::LineReader>(sys::UniqueFd(fds[0]), -1, kFuzzMaxLineBytes,
                                                     kFuzzReadBlockBytes);
  }

  bpftrace::LineReader& reader() { return *reader_; }

 private:
  std::unique_ptr<bpftrace::LineReader> reader_;
};

// Whether an input fits the pipe.
inline bool FitsPipe(size_t size) { return size <= kMaxPipeInput; }

}  // namespace kestrix::fuzz
