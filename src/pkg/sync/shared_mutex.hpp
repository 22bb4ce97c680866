// `SharedMutex`, a std::shared_mutex the thread-safety analysis knows as a lock: many readers
// at once (`SharedLock`), or one writer (a MutexLock on it). Members it protects say so with
// KESTRIX_GUARDED_BY; Clang then lets a reader only read them.
//
//   mutable sync::SharedMutex mu_;
//   std::vector<Metric*> metrics_ KESTRIX_GUARDED_BY(mu_);
//   ...
//   { sync::MutexLock lock(mu_); metrics_.push_back(&metric); }   // writer
//   { sync::SharedLock lock(mu_); return metrics_; }              // reader
//
// A SharedMutex is shared by the threads it serialises; a SharedLock belongs to the thread that
// made it.
#pragma once

#include <shared_mutex>

#include "pkg/sync/annotations.hpp"
#include "pkg/sync/mutex.hpp"

namespace kestrix::sync {

class KESTRIX_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  // The std::shared_mutex operations, by their standard names; MutexLock and SharedLock are the
  // usual way.
  void lock() KESTRIX_ACQUIRE() { mu_.lock(); }
  void unlock() KESTRIX_RELEASE() { mu_.unlock(); }
  bool try_lock() KESTRIX_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() KESTRIX_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() KESTRIX_RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() KESTRIX_TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex shared, from its construction to the end of its block.
class KESTRIX_SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(SharedMutex& mu) KESTRIX_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~SharedLock() KESTRIX_RELEASE() { mu_.unlock_shared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace kestrix::sync
