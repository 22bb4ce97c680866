// The start-up handshake's work on one line of bpftrace's output: bpftrace's lines are read
// until the one that reports how many probes it attached.
//
//   JsonDecoder decoder;
//   Output out;                          // one record for the whole handshake
//   int64_t probes = 0;
//   for (each line) {
//     errors::Result<bool> done = HandshakeLine(decoder, out, line, probes);
//     if (!done.ok()) return done.error();
//     if (done.value()) break;
//   }
//
// Kept apart from the child process so that the decoding can be tested and fuzzed line by line.
// Uses the caller's decoder and record; safe from several threads on distinct ones.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/bpftrace/json_decoder.hpp"
#include "pkg/errors/error.hpp"

namespace kestrix::bpftrace {

// Handles one line, decoded by `decoder` into the handshake's one `out` record. Returns true
// when the line is the probe report ("attached_probes"), its count then in `numProbes`; false
// when the handshake goes on with the next line (a line that is not a JSON object, and one of
// another type, are reported on the plain line logger and skipped); the JSON reader's error
// when the report's data cannot be decoded, `numProbes` then unchanged.
errors::Result<bool> HandshakeLine(JsonDecoder& decoder, Output& out, std::string_view line,
                                   int64_t& numProbes);

}  // namespace kestrix::bpftrace
