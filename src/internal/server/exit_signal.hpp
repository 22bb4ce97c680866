// A one-shot release: the main thread waits until someone closes it; closing twice does
// nothing. It stands in for a channel that carries no values and is closed exactly once.
// Safe to use from any thread.
#pragma once

#include <condition_variable>
#include <mutex>

namespace kestrix::server {

class ExitSignal {
 public:
  ExitSignal() = default;
  ExitSignal(const ExitSignal&) = delete;
  ExitSignal& operator=(const ExitSignal&) = delete;

  // Releases every waiter, now and later. Returns false when it was already closed.
  bool Close() {
    std::scoped_lock lock(mu_);
    if (closed_) return false;
    closed_ = true;
    cv_.notify_all();
    return true;
  }

  // Blocks until Close has been called.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
};

}  // namespace kestrix::server
