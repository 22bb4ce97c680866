// The names of BPF program and map types, as bpftool prints them ("tracepoint", "percpu_hash"),
// for labels and log lines.
//
//   bpfstats::ProgramTypeName(BPF_PROG_TYPE_PERF_EVENT);   // "perf_event"
//   bpfstats::MapTypeName(99);                              // "type_99": newer than these headers
//
// Pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace kestrix::bpfstats {

std::string ProgramTypeName(uint32_t type);
std::string MapTypeName(uint32_t type);

}  // namespace kestrix::bpfstats
