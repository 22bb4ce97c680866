#include "pkg/bpfstats/map_entries.hpp"

#include <cerrno>
#include <cstdint>
#include <vector>

#include "pkg/bpfstats/bpf_syscall.hpp"

namespace kestrix::bpfstats {
namespace {

enum class Shape { kKeys, kSlots, kUncounted };

// The map kinds whose slots all exist from creation, and those with no keys to walk or whose
// max_entries is not a number of entries. Kinds newer than these headers are walked: a kernel
// that cannot walk them refuses, and they go uncounted.
constexpr bpf_map_type kSlotKinds[] = {
    BPF_MAP_TYPE_ARRAY,
    BPF_MAP_TYPE_PERCPU_ARRAY,
    BPF_MAP_TYPE_PROG_ARRAY,
    BPF_MAP_TYPE_PERF_EVENT_ARRAY,
    BPF_MAP_TYPE_CGROUP_ARRAY,
    BPF_MAP_TYPE_ARRAY_OF_MAPS,
    BPF_MAP_TYPE_DEVMAP,
    BPF_MAP_TYPE_CPUMAP,
    BPF_MAP_TYPE_XSKMAP,
    BPF_MAP_TYPE_SOCKMAP,
    BPF_MAP_TYPE_REUSEPORT_SOCKARRAY,
};
constexpr bpf_map_type kUncountedKinds[] = {
    BPF_MAP_TYPE_RINGBUF,
    BPF_MAP_TYPE_USER_RINGBUF,
    BPF_MAP_TYPE_QUEUE,
    BPF_MAP_TYPE_STACK,
    BPF_MAP_TYPE_BLOOM_FILTER,
    BPF_MAP_TYPE_CGROUP_STORAGE,
    BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE,
    BPF_MAP_TYPE_SK_STORAGE,
    BPF_MAP_TYPE_INODE_STORAGE,
    BPF_MAP_TYPE_TASK_STORAGE,
    BPF_MAP_TYPE_STRUCT_OPS,
};

Shape ShapeOf(uint32_t type) {
  for (bpf_map_type kind : kSlotKinds) {
    if (type == kind) return Shape::kSlots;
  }
  for (bpf_map_type kind : kUncountedKinds) {
    if (type == kind) return Shape::kUncounted;
  }
  return Shape::kKeys;
}

// Walks the keys from the first, in two buffers of the key's size that take turns.
Entries WalkKeys(int mapFd, uint32_t keySize, uint64_t maxKeys) {
  if (keySize == 0) return {};
  std::vector<uint8_t> key(keySize);
  std::vector<uint8_t> next(keySize);
  uint64_t count = 0;
  for (;;) {
    bpf_attr attr{};
    attr.map_fd = static_cast<uint32_t>(mapFd);
    // No key asks for the first one.
    attr.key = count == 0 ? 0 : reinterpret_cast<uintptr_t>(key.data());
    attr.next_key = reinterpret_cast<uintptr_t>(next.data());
    if (Bpf(BPF_MAP_GET_NEXT_KEY, attr) != 0) {
      if (errno == ENOENT) return {count, EntryCount::kCounted};
      return {};
    }
    if (count == maxKeys) return {count, EntryCount::kAtLeast};
    ++count;
    key.swap(next);
  }
}

}  // namespace

Entries CountEntries(int mapFd, const bpf_map_info& info, uint64_t maxKeys) {
  switch (ShapeOf(info.type)) {
    case Shape::kSlots:
      return {info.max_entries, EntryCount::kFixed};
    case Shape::kUncounted:
      return {};
    case Shape::kKeys:
      break;
  }
  return WalkKeys(mapFd, info.key_size, maxKeys);
}

}  // namespace kestrix::bpfstats
