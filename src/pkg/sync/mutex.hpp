// `Mutex`, a std::mutex the thread-safety analysis knows as a lock, and `MutexLock`, which holds
// a Mutex (or a SharedMutex, exclusively) for the rest of a block. Members a Mutex protects say
// so with KESTRIX_GUARDED_BY, and Clang checks every use (see annotations.hpp).
//
//   sync::Mutex mu_;
//   std::vector<Job> jobs_ KESTRIX_GUARDED_BY(mu_);
//   ...
//   {
//     sync::MutexLock lock(mu_);
//     jobs_.push_back(std::move(job));
//   }
//
//   if (!busy_.try_lock()) return;               // someone else is at it
//   sync::MutexLock busy(busy_, std::adopt_lock);  // released at the end of the block
//
// A Mutex is shared by the threads it serialises; a MutexLock belongs to the thread that made it.
#pragma once

#include <mutex>

#include "pkg/sync/annotations.hpp"

namespace kestrix::sync {

class CondVar;

class KESTRIX_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // The std::mutex operations, by their standard names, so that the standard's lock helpers
  // accept a Mutex too. A scoped MutexLock is the usual way; these serve a lock that is only
  // tried (try_lock, then a MutexLock that adopts it).
  void lock() KESTRIX_ACQUIRE() { mu_.lock(); }
  void unlock() KESTRIX_RELEASE() { mu_.unlock(); }
  bool try_lock() KESTRIX_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;  // waits on mu_ itself, as std::condition_variable wants
  std::mutex mu_;
};

// Holds `M` (Mutex, or SharedMutex exclusively) from its construction to the end of its block.
template <typename M>
class KESTRIX_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& mu) KESTRIX_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  // Takes over `mu`, which the caller holds already (a try_lock that succeeded).
  MutexLock(M& mu, std::adopt_lock_t) KESTRIX_REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() KESTRIX_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  friend class CondVar;  // waits on the Mutex it holds
  M& mu_;
};

}  // namespace kestrix::sync
