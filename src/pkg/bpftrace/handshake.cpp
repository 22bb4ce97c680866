#include "pkg/bpftrace/handshake.hpp"

#include "pkg/logger/plain.hpp"

namespace kestrix::bpftrace {

errors::Result<bool> HandshakeLine(JsonDecoder& decoder, Output& out, std::string_view line,
                                   int64_t& numProbes) {
  if (errors::Error err = decoder.DecodeOutput(line, out)) {
    logger::Plainf("cannot parse JSON of line {}: {}", line, err);
    return false;
  }
  if (out.Type != "attached_probes") {
    // "map", "hist" and "printf" lines that come this early are consumed and lost.
    logger::Plainf("unknown output type: {}", out.Type);
    return false;
  }
  AttachedProbesData probes;
  if (errors::Error err = decoder.DecodeAttachedProbes(out.Data, probes)) return err;
  numProbes = probes.Probes;
  return true;
}

}  // namespace kestrix::bpftrace
