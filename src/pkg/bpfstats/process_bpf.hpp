// What the BPF programs of one process cost the host and how full its maps are: each program's
// runs and run time, each map's entries against its maximum. The exporter reads its bpftrace
// child with it at every scrape.
//
//   auto stats = bpfstats::StatsEnabler::Enable();   // once: the kernel counts runs from then
//   errors::Result<bpfstats::ProcessBpf> bpf = bpfstats::ReadProcess(childPid);
//   if (!bpf.ok()) ...;   // "process 4242: open /proc/4242/fd: No such file or directory"
//   for (const bpfstats::ProgramStats& p : bpf.value().programs) p.probe, p.runs, p.runNanos;
//
// The objects are found through the process's descriptors (/proc/<pid>/fd): the fdinfo of a
// program's, a map's or a link's descriptor names its id, and a perf event's descriptor names,
// through BPF_TASK_FD_QUERY, the program attached to it and where (a tracepoint, a kprobe...).
// bpftrace 0.17 holds a descriptor of each program and map, and one perf event per tracepoint it
// attaches; its intervals and profiles run perf_event programs, which the kernel does not name
// through their events, so those are found by their program's descriptor. Each object is then
// opened by its id and its information read; one found twice is read once.
//
// Safe from any thread: every call works on descriptors of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/bpfstats/map_entries.hpp"
#include "pkg/errors/error.hpp"

namespace kestrix::bpfstats {

// The keys walked per map at most: four times bpftrace's default map size (4096 keys), so that
// bpftrace's maps are counted to the last key unless its settings raised their size. A map at the
// bound costs a scrape about ten milliseconds of system calls.
inline constexpr uint64_t kDefaultMaxKeysPerMap = 16384;

struct ReadOptions {
  uint64_t maxKeysPerMap = kDefaultMaxKeysPerMap;
};

struct ProgramStats {
  uint32_t id = 0;
  std::string name;  // as the kernel keeps it: at most 15 bytes
  std::string type;  // "tracepoint", "perf_event", "kprobe"...
  // A label for the probe that runs the program: where it is attached, when the kernel says so
  // ("tracepoint:sys_enter_read", "kprobe:vfs_read", a non-zero offset as "+0x10"), else its
  // type and name ("perf_event:100"). bpftrace 0.17 names a program after the last field of its
  // probe, which the kernel cuts to 15 bytes: "sys_enter_readl" for both sys_enter_readlink and
  // sys_enter_readlinkat, whose tracepoints name them whole; "100" for interval:ms:100 and for
  // profile:hz:100 alike, which nothing names better. Two programs may so share a label: their
  // figures belong together under it.
  std::string probe;
  uint64_t runs = 0;      // run_cnt: counted only while run-time statistics are enabled
  uint64_t runNanos = 0;  // run_time_ns: likewise
};

struct MapStats {
  uint32_t id = 0;
  std::string name;  // as the kernel keeps it; bpftrace 0.17 names @x "AT_x"
  std::string type;  // "hash", "percpu_array"...
  uint64_t entries = 0;
  uint64_t maxEntries = 0;
  EntryCount entriesKind = EntryCount::kNone;  // what `entries` is (map_entries.hpp)
};

struct ProcessBpf {
  std::vector<ProgramStats> programs;  // by id
  std::vector<MapStats> maps;          // by id
};

// The BPF programs and maps process `pid` holds. Fails when the process cannot be looked at (it
// does not exist, or its descriptors may not be read) or the kernel refuses an object it holds
// (without CAP_SYS_ADMIN); an object or descriptor that goes while it is read is left out.
errors::Result<ProcessBpf> ReadProcess(pid_t pid, const ReadOptions& options = {});

}  // namespace kestrix::bpfstats
