// bpftrace's output during the start-up handshake: arbitrary bytes read by the program's line
// reader and handled line by line as the handshake does, until the probe report or the end.
//
// Promises checked: a delivered line holds no line feed and is never longer than the reader's
// limit; the handshake ends on a line only when that line reports the probes.
#include <cstdint>

#include "fuzz_input.hpp"
#include "pipe_lines.hpp"
#include "pkg/bpftrace/handshake.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrix;
  if (!fuzz::FitsPipe(size)) return 0;
  std::string_view input = fuzz::Text(data, size);
  fuzz::PipeLines lines(input);

  bpftrace::JsonDecoder decoder;
  bpftrace::Output out;
  int64_t probes = 0;
  for (;;) {
    bpftrace::LineRead read = lines.reader().ReadLine();
    if (read.status != bpftrace::LineRead::kLine) break;
    fuzz::Check(read.line.find('\n') == std::string_view::npos, "a line holds no line feed", input);
    fuzz::Check(read.line.size() <= fuzz::kFuzzMaxLineBytes, "a line is within the limit", input);
    errors::Result<bool> done = bpftrace::HandshakeLine(decoder, out, read.line, probes);
    if (!done.ok()) break;
    if (done.value()) {
      fuzz::Check(out.Type == "attached_probes", "only the probe report ends the handshake", input);
      break;
    }
  }
  return 0;
}
