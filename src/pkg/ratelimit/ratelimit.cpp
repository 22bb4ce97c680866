/*
 * Callers lower a token count and one background thread raises it, both by compare-and-swap on the
 * same atomic. The thread sleeps until its tick, adds a token and derives the next tick from the
 * previous one, so lateness does not add up. The mutex guards the stop flag, and Get does not take
 * it.
 */
#include "pkg/ratelimit/ratelimit.hpp"

#include <pthread.h>

namespace kestrix::ratelimit {
namespace {

using Clock = std::chrono::steady_clock;

// The next tick after `tick` that is still ahead of `now`; ticks missed while the thread was
// late are dropped, not delivered in a burst. A tick beyond the clock's range means never.
Clock::time_point NextTick(Clock::time_point tick, Clock::time_point now,
                           std::chrono::nanoseconds interval) {
  const auto horizon = Clock::time_point::max();
  auto step = std::chrono::duration_cast<Clock::duration>(interval);
  if (tick > now) return tick;
  auto missed = (now - tick) / step;  // whole intervals already past
  // Compares by division because the multiplication below could overflow. With tick 10 s, now 12.5
  // s and a 1 s step, missed is 2 and the result 13 s.
  if (missed + 1 > (horizon - tick) / step) return horizon;
  return tick + step * (missed + 1);
}

}  // namespace

errors::Result<std::unique_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval,
                                                            int64_t size) {
  if (size <= 0) return errors::Error("limit must be greater than zero");
  if (interval <= std::chrono::nanoseconds(0)) return errors::Error("invalid limit");
  return std::make_unique<RateLimiter>(RateLimiter::Checked(), interval, size);
}

RateLimiter::RateLimiter(Checked, std::chrono::nanoseconds interval, int64_t size)
    : size_(size), limit_(interval), tokens_(size) {
  // The creation time is captured on the constructing thread, so a slow thread start does not
  // delay the first tick.
  ticker_ = std::thread([this, created = Clock::now()] {
    pthread_setname_np(pthread_self(), "ratelimit");  // so that the thread can be told apart
    startRefreshTokens(created);
  });
}

RateLimiter::~RateLimiter() { Stop(); }

errors::Error RateLimiter::Get() {
  int64_t available = tokens_.load(std::memory_order_relaxed);
  while (available > 0) {
    // A failed exchange reloads `available`, so the loop tests the current count again before
    // retrying.
    if (tokens_.compare_exchange_weak(available, available - 1, std::memory_order_acq_rel)) {
      return {};
    }
  }
  return errors::Error("rate limited");
}

void RateLimiter::addToken() {
  int64_t available = tokens_.load(std::memory_order_relaxed);
  while (available < size_) {
    if (tokens_.compare_exchange_weak(available, available + 1, std::memory_order_acq_rel)) {
      return;
    }
  }
}

void RateLimiter::startRefreshTokens(std::chrono::steady_clock::time_point created) {
  const auto horizon = Clock::time_point::max();
  Clock::time_point tick = NextTick(created, created, limit_);
  sync::MutexLock lock(mu_);
  for (;;) {
    if (tick == horizon) {
      while (!stopped_) wake_.Wait(lock);
    } else {
      while (!stopped_ && wake_.WaitUntil(lock, tick)) {
      }
    }
    if (stopped_) return;
    Clock::time_point now = Clock::now();
    if (now < tick) continue;  // woken early
    addToken();
    tick = NextTick(tick, now, limit_);
  }
}

void RateLimiter::Stop() {
  {
    // Setting the flag under the mutex keeps the notification from falling between the refill
    // thread's test of it and its wait.
    sync::MutexLock lock(mu_);
    stopped_ = true;
  }
  wake_.NotifyAll();
  // Concurrent callers block here until the one join has finished.
  std::call_once(joined_, [this] {
    if (ticker_.joinable()) ticker_.join();
  });
}

}  // namespace kestrix::ratelimit
