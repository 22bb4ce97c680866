// A token bucket: a burst of up to `size` takes at once, then one more per interval.
//
//   auto limiter = ratelimit::NewRateLimiter(std::chrono::seconds(1), 100);
//   if (!limiter.ok()) return limiter.error();
//   if (errors::Error err = limiter.value()->Get()) ... // "rate limited"
//
// The bucket starts full. A refill thread adds one token per interval, the first one interval
// after creation, and drops the token when the bucket is full. The count lives in one atomic:
// each token goes to exactly one caller, the count never exceeds the size, and neither Get nor
// the refill ever waits for the other.
// Get and Available are safe from any thread; Stop too, and it may be called more than once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "pkg/errors/error.hpp"
#include "pkg/sync/cond_var.hpp"
#include "pkg/sync/mutex.hpp"

namespace kestrix::ratelimit {

class RateLimiter {
  // Only NewRateLimiter, which checks the arguments, can make one.
  struct Checked {
    explicit Checked() = default;
  };

 public:
  RateLimiter(Checked, std::chrono::nanoseconds interval, int64_t size);
  ~RateLimiter();  // stops the refill thread
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token; "rate limited" at once when none is left.
  errors::Error Get();

  // The tokens in the bucket now; for diagnostics, since it may change right after.
  int64_t Available() const { return tokens_.load(); }

  // Ends the refill thread promptly and waits for it; the bucket keeps what it holds.
  void Stop();

 private:
  friend errors::Result<std::unique_ptr<RateLimiter>> NewRateLimiter(
      std::chrono::nanoseconds interval, int64_t size);

  // The refill loop, on its own thread until Stop; the first tick is one interval after
  // `created`.
  void startRefreshTokens(std::chrono::steady_clock::time_point created);
  void addToken();

  const int64_t size_;
  const std::chrono::nanoseconds limit_;  // the refill interval
  std::atomic<int64_t> tokens_;

  sync::Mutex mu_;
  sync::CondVar wake_;
  bool stopped_ KESTRIX_GUARDED_BY(mu_) = false;
  std::once_flag joined_;
  std::thread ticker_;  // started last, once the fields above exist
};

// Errors: "limit must be greater than zero" when size is 0 or less (tested first), "invalid
// limit" when the interval is 0 or less.
errors::Result<std::unique_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval,
                                                            int64_t size);

}  // namespace kestrix::ratelimit
