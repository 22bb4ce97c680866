// How many entries a BPF map holds, and what that number means for the map's kind.
//
// The kernel keeps no count of a map's entries that it would tell: a map of keys is counted by
// walking its keys (BPF_MAP_GET_NEXT_KEY, one system call each), up to a bound, so that a huge
// map cannot make a scrape slow. Per kind:
//   - maps of keys (hashes, their per-CPU and LRU forms, LPM tries, maps of maps by key, stack
//     traces): entries are the keys held, against max_entries keys. A per-CPU hash holds one value
//     per CPU under each key, and counts its keys once, as its maximum does.
//   - arrays (plain, per-CPU, of perf events, programs, cgroups or maps): every slot exists from
//     creation, so entries are max_entries: such a map is always as full as it can be.
//   - ring buffers (max_entries is bytes), queues and stacks (no keys to walk), bloom filters and
//     object storage: no count.
//
//   bpf_map_info info{};  // from bpfstats::ObjectInfo(fd.get(), info)
//   bpfstats::Entries e = bpfstats::CountEntries(fd.get(), info, 16384);
//   if (e.kind == bpfstats::EntryCount::kCounted) e.count;   // the keys it holds
//
// Safe from any thread. A map that changes during the walk is counted as the walk met it: a hash
// whose key in hand was deleted meanwhile restarts from its first key and may be counted high,
// never past the bound.
#pragma once

#include <linux/bpf.h>

#include <cstdint>

namespace kestrix::bpfstats {

enum class EntryCount : uint8_t {
  kCounted,  // the keys the map holds, walked to the last
  kAtLeast,  // the walk stopped at its bound: the map holds more than the count
  kFixed,    // an array: the count is max_entries, every slot existing from creation
  kNone,     // a kind without a count (or a walk the kernel refused): the count is 0
};

struct Entries {
  uint64_t count = 0;
  EntryCount kind = EntryCount::kNone;

  bool operator==(const Entries&) const = default;
};

// The entries of the map behind `mapFd`, which `info` describes; walks at most `maxKeys` keys
// (maxKeys + 1 system calls: the last tells whether more follow).
Entries CountEntries(int mapFd, const bpf_map_info& info, uint64_t maxKeys);

}  // namespace kestrix::bpfstats
