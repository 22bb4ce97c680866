// Counting a map's entries on maps made here, one of each shape: hashes walked to their last key
// or stopped at the bound, arrays that are full from creation, a ring buffer that has no count.
#include "pkg/bpfstats/map_entries.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "pkg/bpfstats/bpf_syscall.hpp"
#include "pkg/sys/fd.hpp"

namespace kestrix::bpfstats {
namespace {

// PutKeys passes the address of a uint32_t as the key, and the kernel's array maps accept no other
// key size.
constexpr uint32_t kKeyBytes = sizeof(uint32_t);
// The kernel rounds each CPU's value up to eight bytes; at exactly eight there is no padding to
// add to the buffer size below.
constexpr uint32_t kValueBytes = sizeof(uint64_t);
constexpr uint32_t kHashSize = 64;
// Room for a per-CPU value on as many CPUs as a kernel may have.
constexpr size_t kPerCpuValueBytes = kValueBytes * 8192;

// A failed creation gives a descriptor that tests false and leaves the reason in errno, which the
// callers print.
sys::UniqueFd MakeMap(bpf_map_type type, uint32_t keyBytes, uint32_t valueBytes,
                      uint32_t maxEntries) {
  // Zeroed because the kernel refuses a command when attr bytes it does not use are set.
  bpf_attr attr{};
  attr.map_type = type;
  attr.key_size = keyBytes;
  attr.value_size = valueBytes;
  attr.max_entries = maxEntries;
  return sys::UniqueFd(Bpf(BPF_MAP_CREATE, attr));
}

// Puts keys 0 to count-1 into the map.
void PutKeys(int mapFd, uint32_t count) {
  // For a per-CPU map the kernel reads one value per possible CPU from this pointer, for other
  // maps a single value. The buffer has room for the larger case, 8 * 8192 = 65536 bytes, so one
  // call serves both.
  std::vector<uint8_t> value(kPerCpuValueBytes);
  for (uint32_t key = 0; key < count; ++key) {
    bpf_attr attr{};
    attr.map_fd = static_cast<uint32_t>(mapFd);
    attr.key = reinterpret_cast<uintptr_t>(&key);
    attr.value = reinterpret_cast<uintptr_t>(value.data());
    // A failed assertion leaves only this helper; the calling test goes on and then reports a
    // wrong count as well.
    ASSERT_EQ(Bpf(BPF_MAP_UPDATE_ELEM, attr), 0) << std::strerror(errno);
  }
}

TEST(CountEntries, CountsWhatEachShapeOfMapHolds) {
  // The plain hash tells whether this process may make maps at all. After it succeeds, a shape
  // that cannot be made is a failure and not a reason to skip. The probe is closed when the if
  // statement ends.
  if (sys::UniqueFd probe = MakeMap(BPF_MAP_TYPE_HASH, kKeyBytes, kValueBytes, kHashSize); !probe) {
    GTEST_SKIP() << "cannot make BPF maps here: " << std::strerror(errno);
  }
  // A ring buffer's size must be a power of two and a multiple of the page size, so one page is
  // the smallest that works everywhere.
  const uint32_t page = static_cast<uint32_t>(::sysconf(_SC_PAGESIZE));
  // The bound limits the walk over a hash, and reaching it is not enough for kAtLeast: ten keys
  // with a bound of 10 are kCounted, while ten keys with a bound of 9 give 9 and kAtLeast. Arrays
  // ignore it: four entries with a bound of 1 still give 4.
  const struct {
    const char* what;
    bpf_map_type type;
    uint32_t keyBytes, valueBytes, maxEntries;
    uint32_t keysPut;
    uint64_t bound;
    Entries want;
  } cases[] = {
      {"a hash walked to its last key",
       BPF_MAP_TYPE_HASH,
       kKeyBytes,
       kValueBytes,
       kHashSize,
       10,
       100,
       {10, EntryCount::kCounted}},
      {"a hash with as many keys as the bound",
       BPF_MAP_TYPE_HASH,
       kKeyBytes,
       kValueBytes,
       kHashSize,
       10,
       10,
       {10, EntryCount::kCounted}},
      {"a hash with more keys than the bound",
       BPF_MAP_TYPE_HASH,
       kKeyBytes,
       kValueBytes,
       kHashSize,
       10,
       9,
       {9, EntryCount::kAtLeast}},
      {"an empty hash",
       BPF_MAP_TYPE_HASH,
       kKeyBytes,
       kValueBytes,
       kHashSize,
       0,
       100,
       {0, EntryCount::kCounted}},
      {"a full hash",
       BPF_MAP_TYPE_HASH,
       kKeyBytes,
       kValueBytes,
       kHashSize,
       kHashSize,
       100,
       {kHashSize, EntryCount::kCounted}},
      {"a per-CPU hash, each key once",
       BPF_MAP_TYPE_PERCPU_HASH,
       kKeyBytes,
       kValueBytes,
       kHashSize,
       10,
       100,
       {10, EntryCount::kCounted}},
      {"an LRU hash",
       BPF_MAP_TYPE_LRU_HASH,
       kKeyBytes,
       kValueBytes,
       kHashSize,
       10,
       100,
       {10, EntryCount::kCounted}},
      {"an array, full from creation",
       BPF_MAP_TYPE_ARRAY,
       kKeyBytes,
       kValueBytes,
       8,
       0,
       100,
       {8, EntryCount::kFixed}},
      {"a per-CPU array, whatever the bound",
       BPF_MAP_TYPE_PERCPU_ARRAY,
       kKeyBytes,
       kValueBytes,
       4,
       0,
       1,
       {4, EntryCount::kFixed}},
      {"a ring buffer, sized in bytes",
       BPF_MAP_TYPE_RINGBUF,
       0,
       0,
       page,
       0,
       100,
       {0, EntryCount::kNone}},
  };
  for (const auto& c : cases) {
    sys::UniqueFd map = MakeMap(c.type, c.keyBytes, c.valueBytes, c.maxEntries);
    ASSERT_TRUE(map) << c.what << ": " << std::strerror(errno);
    PutKeys(map.get(), c.keysPut);
    bpf_map_info info{};
    // CountEntries takes the map's description beside its descriptor, so this has to succeed
    // first.
    ASSERT_EQ(ObjectInfo(map.get(), info), 0) << c.what << ": " << std::strerror(errno);
    Entries got = CountEntries(map.get(), info, c.bound);
    EXPECT_EQ(got.count, c.want.count) << c.what;
    EXPECT_EQ(got.kind, c.want.kind) << c.what;
  }
}

}  // namespace
}  // namespace kestrix::bpfstats
