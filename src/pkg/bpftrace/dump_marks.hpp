// How one dump of the variables shows its beginning and its end in bpftrace's output, as the
// script that the exporter runs marks them (see prepared_script.hpp).
//
//   DumpMarks probe{.beginMarker = "kestrix-dump-begin-1f2e\n",
//                   .endMarker = "kestrix-dump-end-1f2e\n"};   // kestrix's probe; the signal
//                                                              // probe of bpftrace 0.22 and later
//   DumpMarks signal{.lastScalar = "zzzz_kestrix_dump_end"};    // bpftrace 0.17 to 0.21 on SIGUSR1
//
// A plain value; copy freely.
#pragma once

#include <string>

namespace kestrix::bpftrace {

struct DumpMarks {
  // The text (line feed included) the exporter's probe printf()s before it prints the
  // variables; what comes before it is the script's own output. Empty for none: the dump begins
  // with the first line read.
  std::string beginMarker;
  // ... and the text it printf()s after them. Empty for none.
  std::string endMarker;
  // bpftrace 0.17-0.21 print every non-empty map on SIGUSR1, in name order: a scalar whose name
  // sorts after every other, set from the start, ends each such dump. Its name without "@";
  // empty for none.
  std::string lastScalar;

  // Whether a dump's end shows in the output at all; without, a dump ends once every wanted
  // variable has been met.
  bool HasEnd() const { return !lastScalar.empty() || !endMarker.empty(); }

  bool operator==(const DumpMarks&) const = default;
};

}  // namespace kestrix::bpftrace
