// Logging something a flood can cause (connections refused, requests turned away) at most once
// per interval: the first occurrence is logged, later ones are counted, and the next line that
// is let through says how many were left out.
//
//   static http::LogThrottle throttle;
//   if (uint64_t skipped = 0; throttle.Allow(skipped)) {
//     logger::Warnf("http: ...; {} similar messages suppressed", skipped);
//   }
//
// Safe from several threads.
#pragma once

#include <chrono>
#include <cstdint>

#include "pkg/sync/mutex.hpp"

namespace kestrix::http {

class LogThrottle {
 public:
  static constexpr std::chrono::seconds kDefaultInterval{10};

  explicit LogThrottle(std::chrono::steady_clock::duration interval = kDefaultInterval)
      : interval_(interval) {}
  LogThrottle(const LogThrottle&) = delete;
  LogThrottle& operator=(const LogThrottle&) = delete;

  // Whether to log this occurrence now; when it is, `skipped` is set to the number of
  // occurrences left out since the last one logged.
  bool Allow(uint64_t& skipped);

 private:
  const std::chrono::steady_clock::duration interval_;
  sync::Mutex mu_;
  bool logged_ KESTRIX_GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point last_ KESTRIX_GUARDED_BY(mu_);
  uint64_t skipped_ KESTRIX_GUARDED_BY(mu_) = 0;
};

}  // namespace kestrix::http
