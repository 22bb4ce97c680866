// How one dump of the variables shows its beginning and its end in bpftrace's output, as the
// script that the exporter runs marks them (see prepared_script.hpp).
//
//   DumpMarks marks{.lastScalar = "zzzz_kestrix_dump_end"};             // bpftrace 0.17 to 0.21
//   DumpMarks marks{.beginMarker = "kestrix-dump-begin-1f2e\n",
//                   .endMarker = "kestrix-dump-end-1f2e\n"};              // bpftrace 0.22 and
//                   later
//
// A plain value; copy freely.
#pragma once

#include <string>

namespace kestrix::bpftrace {

struct DumpMarks {
  // bpftrace 0.17-0.21 print every non-empty map on SIGUSR1, in name order: a scalar whose name
  // sorts after every other, set from the start, ends each dump. Its name without "@"; empty for
  // none.
  std::string lastScalar;
  // bpftrace 0.22 and later: the exporter's own SIGUSR1 probe printf()s this text (line feed
  // included) before it prints the variables; what comes before it is the script's own output.
  // Empty for none: the dump begins with the first line read.
  std::string beginMarker;
  // ... and this one after them. Empty for none.
  std::string endMarker;
  // The exporter's wake probe printf()s this text (line feed included) when the exporter asks
  // for a dump (wake.hpp): never an answer, never the script's output. Empty for none.
  std::string wakeMarker;

  // Whether a dump's end shows in the output at all; without, a dump ends once every wanted
  // variable has been met.
  bool HasEnd() const { return !lastScalar.empty() || !endMarker.empty(); }
};

}  // namespace kestrix::bpftrace
