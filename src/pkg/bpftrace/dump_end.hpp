// How the end of one dump of the variables shows in bpftrace's output, as the script that the
// exporter runs marks it (see prepared_script.hpp).
//
//   DumpEnd end{.lastScalar = "zzzz_kestrix_dump_end"};   // bpftrace 0.17 to 0.21
//   DumpEnd end{.printfMarker = "kestrix-dump-end-1f2e\n"};  // bpftrace 0.22 and later
//
// A plain value; copy freely.
#pragma once

#include <string>

namespace kestrix::bpftrace {

struct DumpEnd {
  // bpftrace 0.17-0.21 print every non-empty map on SIGUSR1, in name order: a scalar whose name
  // sorts after every other ends the dump. Its name without "@"; empty for none.
  std::string lastScalar;
  // bpftrace 0.22 and later: the script's own SIGUSR1 probe prints the variables, then this text
  // with printf (line feed included). Empty for none.
  std::string printfMarker;
};

}  // namespace kestrix::bpftrace
