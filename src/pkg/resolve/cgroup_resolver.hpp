// Turns a cgroup v2 id, as bpftrace's `cgroup` builtin gives it, into the cgroup's path and its
// Kubernetes pod and container (cgroup_path.hpp). The id is the kernfs node id of the cgroup's
// directory in the cgroup2 hierarchy, which on a 64-bit kernel is that directory's inode number.
//
//   resolve::CgroupResolver cgroups;            // finds the cgroup2 mount
//   if (cgroups.error()) log(cgroups.error());  // nothing will resolve; ids keep their numbers
//   std::shared_ptr<const resolve::Cgroup> c = cgroups.Resolve(id);
//   if (c) c->path;                             // "/kubepods.slice/.../cri-containerd-<id>.scope"
//
// How an id it has not met is looked for (CgroupSearch):
//   handle  open_by_handle_at with the kernfs handle the id is (what name_to_handle_at gives for
//           the hierarchy's root shows the form), then the path read back from /proc/self/fd:
//           three system calls, and an id that is gone fails at once. Needs CAP_DAC_READ_SEARCH.
//   walk    where handles are refused: a walk of the whole hierarchy that keeps every
//           directory's id (readdir's d_ino, which kernfs sets to the node's id) and path,
//           replacing what the last walk kept.
//
// What bounds the work and the memory:
//   - A hit costs a hash lookup under a shared lock; a miss never holds the cache's lock while
//     it searches, and waits at most for the one walk under way.
//   - Kernel cgroup ids only grow: an id below one already seen that is not found now is gone
//     for good. Such ids are never searched again (handle: kept as missing; walk: an id at or
//     below the largest id seen before the last complete walk began is known to be absent).
//   - Any other id that is not found is searched again no sooner than `retryAfter` later, and
//     there is at most one walk per `retryAfter`: a burst of unknown ids costs at most one walk,
//     or one handle lookup per distinct id.
//   - At most `capacity` ids are kept found, and as many missing; a full cache starts over. A
//     walk stops after `capacity` directories (and then settles no id as gone).
// A cgroup renamed after it was found keeps its old path until the cache lets it go.
//
// Safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/errors/error.hpp"
#include "pkg/resolve/cgroup_path.hpp"
#include "pkg/sync/mutex.hpp"
#include "pkg/sync/shared_mutex.hpp"
#include "pkg/sys/fd.hpp"

namespace kestrix::resolve {

// How a CgroupResolver looks for an id it has not met (see above).
enum class CgroupSearch {
  kAuto,    // handles where this process may open them, else walks
  kHandle,  // handles only: nothing resolves where they are refused
  kWalk,
};

struct CgroupResolverOptions {
  // The directory paths are given below: a cgroup2 mount, or a directory in one. Empty finds
  // the cgroup2 mount in /proc/self/mountinfo (/sys/fs/cgroup on a host with the unified
  // hierarchy only, /sys/fs/cgroup/unified on a hybrid one).
  std::string hierarchy;
  CgroupSearch search = CgroupSearch::kAuto;
  size_t capacity = 8192;  // 0 counts as 1
  std::chrono::milliseconds retryAfter{1000};
};

// The mount point of the first cgroup2 file system in `mountinfo` (/proc/self/mountinfo's
// text), preferring one that shows the hierarchy's root; none without one.
std::optional<std::string> FindCgroup2Mount(std::string_view mountinfo);

class CgroupResolver {
 public:
  explicit CgroupResolver(CgroupResolverOptions options = {});
  CgroupResolver(const CgroupResolver&) = delete;
  CgroupResolver& operator=(const CgroupResolver&) = delete;

  // The cgroup whose id is `id`, or null when there is none (now, or within the bounds above).
  std::shared_ptr<const Cgroup> Resolve(uint64_t id);

  // Why nothing resolves (no cgroup2 mount, a hierarchy that cannot be opened, handles refused
  // under kHandle); none when ids are looked for.
  const errors::Error& error() const { return error_; }
  // The hierarchy's directory (its real path, once it could be found); empty when none was
  // found.
  const std::string& hierarchy() const { return hierarchy_; }
  // kHandle or kWalk: how misses are searched (kAuto settled at construction).
  CgroupSearch search() const { return search_; }
  // How many times the file system was searched so far: handle lookups plus walks.
  uint64_t searches() const { return searches_.load(std::memory_order_relaxed); }

 private:
  using Clock = std::chrono::steady_clock;
  using Found = std::unordered_map<uint64_t, std::shared_ptr<const Cgroup>>;

  // Opens the hierarchy and settles search_; sets error_ when nothing can resolve.
  void openHierarchy(CgroupResolverOptions options);
  std::shared_ptr<const Cgroup> resolveByHandle(uint64_t id) KESTRIX_EXCLUDES(mu_);
  std::shared_ptr<const Cgroup> resolveByWalk(uint64_t id) KESTRIX_EXCLUDES(mu_, walkMu_);
  // What a walk may settle without walking: the found cgroup, or null when `id` is known absent
  // or the last walk was too recent; none when a walk is due.
  std::optional<std::shared_ptr<const Cgroup>> settledWithoutWalk(uint64_t id)
      KESTRIX_REQUIRES_SHARED(mu_);

  const size_t capacity_;
  const std::chrono::milliseconds retryAfter_;
  errors::Error error_;
  std::string hierarchy_;
  CgroupSearch search_ = CgroupSearch::kAuto;
  sys::UniqueFd root_;  // the hierarchy's directory, open for reading
  int handleType_ = 0;  // the kernfs handle's type, as name_to_handle_at gave it
  std::atomic<uint64_t> searches_{0};

  sync::SharedMutex mu_;
  Found found_ KESTRIX_GUARDED_BY(mu_);
  // Ids looked for and not found, and when they may be looked for again (handle search).
  std::unordered_map<uint64_t, Clock::time_point> missing_ KESTRIX_GUARDED_BY(mu_);
  uint64_t largestSeen_ KESTRIX_GUARDED_BY(mu_) = 0;
  // Walk search: every live cgroup with an id at or below this was found by the last walk.
  uint64_t settledThrough_ KESTRIX_GUARDED_BY(mu_) = 0;
  Clock::time_point nextWalk_ KESTRIX_GUARDED_BY(mu_);
  sync::Mutex walkMu_;  // one walk at a time; taken before mu_
};

}  // namespace kestrix::resolve
