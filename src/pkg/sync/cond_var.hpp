// `CondVar`, a std::condition_variable that waits on a held sync::MutexLock. It waits once and
// takes no predicate: the caller loops on its condition itself, in its own function, where the
// thread-safety analysis sees the lock held and checks the guarded members the condition reads
// (it could not see that inside a predicate the wait calls).
//
//   sync::MutexLock lock(mu_);
//   while (!closed_) cv_.Wait(lock);
//
//   const auto deadline = std::chrono::steady_clock::now() + kGrace;
//   while (!reaped_ && cv_.WaitUntil(lock, deadline)) {
//   }
//   if (!reaped_) ...;   // the deadline passed first
//
// Safe from any thread, as std::condition_variable is: waiters hold the lock of the same Mutex,
// notifiers may or may not hold it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "pkg/sync/mutex.hpp"

namespace kestrix::sync {

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases `lock`'s mutex, waits for a notification (or a spurious wake-up), and takes the
  // mutex again before it returns; the caller checks its condition again.
  void Wait(MutexLock<Mutex>& lock) {
    Adopted held(lock);
    cv_.wait(held.native);
  }

  // As Wait, but waits no later than `deadline`: false when the deadline has passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(MutexLock<Mutex>& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    Adopted held(lock);
    return cv_.wait_until(held.native, deadline) == std::cv_status::no_timeout;
  }

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

 private:
  // The std::mutex the MutexLock holds, lent to std::condition_variable for one wait and handed
  // back held, however the wait ends, so that the MutexLock still releases it exactly once.
  struct Adopted {
    explicit Adopted(MutexLock<Mutex>& lock) : native(lock.mu_.mu_, std::adopt_lock) {}
    ~Adopted() { native.release(); }
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;
    std::unique_lock<std::mutex> native;
  };

  std::condition_variable cv_;
};

}  // namespace kestrix::sync
