// A one-shot release: the main thread waits until someone closes it; closing twice does
// nothing. It stands in for a channel that carries no values and is closed exactly once.
// Safe to use from any thread.
#pragma once

#include "pkg/sync/cond_var.hpp"
#include "pkg/sync/mutex.hpp"

namespace kestrix::server {

class ExitSignal {
 public:
  ExitSignal() = default;
  ExitSignal(const ExitSignal&) = delete;
  ExitSignal& operator=(const ExitSignal&) = delete;

  // Releases every waiter, now and later. Returns false when it was already closed.
  bool Close() {
    sync::MutexLock lock(mu_);
    if (closed_) return false;
    closed_ = true;
    cv_.NotifyAll();
    return true;
  }

  // Blocks until Close has been called.
  void Wait() {
    sync::MutexLock lock(mu_);
    while (!closed_) cv_.Wait(lock);
  }

 private:
  sync::Mutex mu_;
  sync::CondVar cv_;
  bool closed_ KESTRIX_GUARDED_BY(mu_) = false;
};

}  // namespace kestrix::server
