// The token bucket: its construction errors, a burst of exactly its size under contention,
// the refill that never overfills, and a prompt stop.
#include "pkg/ratelimit/ratelimit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace kestrix::ratelimit {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A bound on every wait in these tests, far beyond what a healthy run needs.
constexpr auto kPatience = 10s;

// Waits until `pred` holds or the patience runs out; returns whether it held.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto deadline = Clock::now() + kPatience;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::unique_ptr<RateLimiter> Make(std::chrono::nanoseconds interval, int64_t size) {
  auto made = NewRateLimiter(interval, size);
  EXPECT_TRUE(made.ok()) << made.error().message();
  return made.ok() ? std::move(made).value() : nullptr;
}

TEST(NewRateLimiter, RefusesABadSizeFirstThenABadInterval) {
  const struct {
    std::chrono::nanoseconds interval;
    int64_t size;
    const char* error;
  } cases[] = {
      {1s, 0, "limit must be greater than zero"},
      {1s, -5, "limit must be greater than zero"},
      {0s, 0, "limit must be greater than zero"},
      {-1s, -1, "limit must be greater than zero"},
      {0s, 100, "invalid limit"},
      {-1ns, 1, "invalid limit"},
  };
  for (const auto& c : cases) {
    auto made = NewRateLimiter(c.interval, c.size);
    ASSERT_FALSE(made.ok()) << c.error;
    EXPECT_EQ(made.error().message(), c.error);
  }
}

TEST(RateLimiter, StartsFullAndRefusesOnceEmpty) {
  auto limiter = Make(1h, 3);
  ASSERT_TRUE(limiter);
  EXPECT_EQ(limiter->Available(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(limiter->Get()) << i;
  errors::Error err = limiter->Get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "rate limited");
  EXPECT_EQ(limiter->Available(), 0);
}

TEST(RateLimiter, GivesEachTokenToExactlyOneOfManyCallers) {
  constexpr int64_t kSize = 1000;
  constexpr int kThreads = 16;
  constexpr int kCallsEach = 200;  // 3200 calls for 1000 tokens
  auto limiter = Make(1h, kSize);  // no refill during the test
  ASSERT_TRUE(limiter);

  std::atomic<int64_t> granted{0};
  std::atomic<int64_t> refused{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kCallsEach; ++i) {
        if (limiter->Get()) {
          refused.fetch_add(1);
        } else {
          granted.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(granted.load(), kSize);
  EXPECT_EQ(refused.load(), kThreads * kCallsEach - kSize);
  EXPECT_EQ(limiter->Available(), 0);
}

TEST(RateLimiter, RefillsOneTokenPerIntervalUpToItsSizeAndNoFurther) {
  constexpr int64_t kSize = 4;
  auto limiter = Make(1ms, kSize);
  ASSERT_TRUE(limiter);
  for (int i = 0; i < kSize; ++i) ASSERT_FALSE(limiter->Get());

  // Drained, it fills up again...
  ASSERT_TRUE(Eventually([&] { return limiter->Available() == kSize; }));
  // ...and through many more ticks of idle time it never holds more than its size.
  const auto idleUntil = Clock::now() + 50ms;
  while (Clock::now() < idleUntil) {
    ASSERT_LE(limiter->Available(), kSize);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(limiter->Available(), kSize);
  for (int i = 0; i < kSize; ++i) EXPECT_FALSE(limiter->Get()) << i;
}

TEST(RateLimiter, RefillsWhileCallersCompete) {
  // Callers keep taking while the refill adds; every grant is one token the bucket held.
  constexpr int64_t kSize = 8;
  auto limiter = Make(100us, kSize);
  ASSERT_TRUE(limiter);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        if (!limiter->Get()) granted.fetch_add(1);
        EXPECT_LE(limiter->Available(), kSize);
      }
    });
  }
  // More than the first burst must come through, which only the refill can give.
  bool refilled = Eventually([&] { return granted.load() > kSize + 3; });
  stop.store(true);
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(refilled) << granted.load();
  EXPECT_GE(limiter->Available(), 0);
}

TEST(RateLimiter, TheFirstRefillComesOneIntervalAfterCreation) {
  auto limiter = Make(1h, 2);
  ASSERT_TRUE(limiter);
  ASSERT_FALSE(limiter->Get());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(limiter->Available(), 1) << "no tick before the first interval has passed";
}

TEST(RateLimiter, StopEndsTheRefillPromptlyEvenWithALongInterval) {
  auto limiter = Make(1h, 2);
  ASSERT_TRUE(limiter);
  const auto before = Clock::now();
  limiter->Stop();
  EXPECT_LT(Clock::now() - before, kPatience);
  limiter->Stop();  // a second stop does nothing
  EXPECT_FALSE(limiter->Get()) << "the bucket keeps its tokens";
}

TEST(RateLimiter, NoRefillAfterStop) {
  auto limiter = Make(1ms, 2);
  ASSERT_TRUE(limiter);
  limiter->Stop();
  ASSERT_FALSE(limiter->Get());
  ASSERT_FALSE(limiter->Get());
  std::this_thread::sleep_for(30ms);  // thirty intervals
  EXPECT_EQ(limiter->Available(), 0);
  EXPECT_TRUE(limiter->Get());
}

TEST(RateLimiter, DestroyingARunningLimiterEndsItsThread) {
  // Many short lives in a row: each destructor must stop and join its refill thread.
  for (int i = 0; i < 50; ++i) {
    auto limiter = Make(i % 2 == 0 ? 1h : 1ms, 1);
    ASSERT_TRUE(limiter);
  }
}

TEST(RateLimiter, AnIntervalBeyondTheClockNeverTicks) {
  auto limiter = Make(std::chrono::nanoseconds::max(), 1);
  ASSERT_TRUE(limiter);
  ASSERT_FALSE(limiter->Get());
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(limiter->Available(), 0);
}

}  // namespace
}  // namespace kestrix::ratelimit
