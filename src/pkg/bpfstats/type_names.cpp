/*
 * Turns the numeric type of a BPF program or map into a short name. Programs and maps are numbered
 * separately, so each has its own constant table, and the two public functions differ only in the
 * table they pass to the shared lookup. A number the table lacks still gets a name, made from the
 * number itself, so a lookup has no failure for callers to handle.
 */
#include "pkg/bpfstats/type_names.hpp"

#include <fmt/format.h>
#include <linux/bpf.h>

#include <span>
#include <string_view>

namespace kestrix::bpfstats {
namespace {

struct TypeName {
  uint32_t type;
  // Views a string literal, which lives as long as the program, so the tables own no memory and
  // can be constexpr.
  std::string_view name;
};

// The order of the rows does not matter, since the lookup compares the type field and not the
// position. The zero type, BPF_PROG_TYPE_UNSPEC, has no row and so comes out as "type_0".
constexpr TypeName kProgramTypes[] = {
    {BPF_PROG_TYPE_SOCKET_FILTER, "socket_filter"},
    {BPF_PROG_TYPE_KPROBE, "kprobe"},
    {BPF_PROG_TYPE_SCHED_CLS, "sched_cls"},
    {BPF_PROG_TYPE_SCHED_ACT, "sched_act"},
    {BPF_PROG_TYPE_TRACEPOINT, "tracepoint"},
    {BPF_PROG_TYPE_XDP, "xdp"},
    {BPF_PROG_TYPE_PERF_EVENT, "perf_event"},
    {BPF_PROG_TYPE_CGROUP_SKB, "cgroup_skb"},
    {BPF_PROG_TYPE_CGROUP_SOCK, "cgroup_sock"},
    {BPF_PROG_TYPE_LWT_IN, "lwt_in"},
    {BPF_PROG_TYPE_LWT_OUT, "lwt_out"},
    {BPF_PROG_TYPE_LWT_XMIT, "lwt_xmit"},
    {BPF_PROG_TYPE_SOCK_OPS, "sock_ops"},
    {BPF_PROG_TYPE_SK_SKB, "sk_skb"},
    {BPF_PROG_TYPE_CGROUP_DEVICE, "cgroup_device"},
    {BPF_PROG_TYPE_SK_MSG, "sk_msg"},
    {BPF_PROG_TYPE_RAW_TRACEPOINT, "raw_tracepoint"},
    {BPF_PROG_TYPE_CGROUP_SOCK_ADDR, "cgroup_sock_addr"},
    {BPF_PROG_TYPE_LWT_SEG6LOCAL, "lwt_seg6local"},
    {BPF_PROG_TYPE_LIRC_MODE2, "lirc_mode2"},
    {BPF_PROG_TYPE_SK_REUSEPORT, "sk_reuseport"},
    {BPF_PROG_TYPE_FLOW_DISSECTOR, "flow_dissector"},
    {BPF_PROG_TYPE_CGROUP_SYSCTL, "cgroup_sysctl"},
    {BPF_PROG_TYPE_RAW_TRACEPOINT_WRITABLE, "raw_tracepoint_writable"},
    {BPF_PROG_TYPE_CGROUP_SOCKOPT, "cgroup_sockopt"},
    {BPF_PROG_TYPE_TRACING, "tracing"},
    {BPF_PROG_TYPE_STRUCT_OPS, "struct_ops"},
    {BPF_PROG_TYPE_EXT, "ext"},
    {BPF_PROG_TYPE_LSM, "lsm"},
    {BPF_PROG_TYPE_SK_LOOKUP, "sk_lookup"},
    {BPF_PROG_TYPE_SYSCALL, "syscall"},
};

// Must stay apart from the program table, because the same number means different things in each:
// 1 is "hash" here but "socket_filter" there. A name may appear in both, as "struct_ops" does.
constexpr TypeName kMapTypes[] = {
    {BPF_MAP_TYPE_HASH, "hash"},
    {BPF_MAP_TYPE_ARRAY, "array"},
    {BPF_MAP_TYPE_PROG_ARRAY, "prog_array"},
    {BPF_MAP_TYPE_PERF_EVENT_ARRAY, "perf_event_array"},
    {BPF_MAP_TYPE_PERCPU_HASH, "percpu_hash"},
    {BPF_MAP_TYPE_PERCPU_ARRAY, "percpu_array"},
    {BPF_MAP_TYPE_STACK_TRACE, "stack_trace"},
    {BPF_MAP_TYPE_CGROUP_ARRAY, "cgroup_array"},
    {BPF_MAP_TYPE_LRU_HASH, "lru_hash"},
    {BPF_MAP_TYPE_LRU_PERCPU_HASH, "lru_percpu_hash"},
    {BPF_MAP_TYPE_LPM_TRIE, "lpm_trie"},
    {BPF_MAP_TYPE_ARRAY_OF_MAPS, "array_of_maps"},
    {BPF_MAP_TYPE_HASH_OF_MAPS, "hash_of_maps"},
    {BPF_MAP_TYPE_DEVMAP, "devmap"},
    {BPF_MAP_TYPE_SOCKMAP, "sockmap"},
    {BPF_MAP_TYPE_CPUMAP, "cpumap"},
    {BPF_MAP_TYPE_XSKMAP, "xskmap"},
    {BPF_MAP_TYPE_SOCKHASH, "sockhash"},
    {BPF_MAP_TYPE_CGROUP_STORAGE, "cgroup_storage"},
    {BPF_MAP_TYPE_REUSEPORT_SOCKARRAY, "reuseport_sockarray"},
    {BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE, "percpu_cgroup_storage"},
    {BPF_MAP_TYPE_QUEUE, "queue"},
    {BPF_MAP_TYPE_STACK, "stack"},
    {BPF_MAP_TYPE_SK_STORAGE, "sk_storage"},
    {BPF_MAP_TYPE_DEVMAP_HASH, "devmap_hash"},
    {BPF_MAP_TYPE_STRUCT_OPS, "struct_ops"},
    {BPF_MAP_TYPE_RINGBUF, "ringbuf"},
    {BPF_MAP_TYPE_INODE_STORAGE, "inode_storage"},
    {BPF_MAP_TYPE_TASK_STORAGE, "task_storage"},
    {BPF_MAP_TYPE_BLOOM_FILTER, "bloom_filter"},
    {BPF_MAP_TYPE_USER_RINGBUF, "user_ringbuf"},
};

// Scans from the front and takes the first match, so a second row for the same type would never be
// reached.
std::string NameIn(std::span<const TypeName> table, uint32_t type) {
  for (const TypeName& entry : table) {
    if (entry.type == type) return std::string(entry.name);
  }
  // Keeping the number in the name means two unlisted types never share one, as they would under a
  // fixed word such as "unknown".
  return fmt::format("type_{}", type);
}

}  // namespace

std::string ProgramTypeName(uint32_t type) { return NameIn(kProgramTypes, type); }

std::string MapTypeName(uint32_t type) { return NameIn(kMapTypes, type); }

}  // namespace kestrix::bpfstats
