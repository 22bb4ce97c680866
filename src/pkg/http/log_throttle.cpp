/*
 * Limits repeated log lines, deciding and counting under one lock so that concurrent callers lose
 * no count.
 */
#include "pkg/http/log_throttle.hpp"

namespace kestrix::http {

bool LogThrottle::Allow(uint64_t& skipped) {
  const auto now = std::chrono::steady_clock::now();
  sync::MutexLock lock(mu_);
  if (logged_ && now - last_ < interval_) {
    ++skipped_;
    return false;
  }
  logged_ = true;
  last_ = now;
  skipped = skipped_;
  skipped_ = 0;
  return true;
}

}  // namespace kestrix::http
