/*
 * Checks that LogThrottle lets one call through per interval and then reports how many it held
 * back.
 */
#include "pkg/http/log_throttle.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kestrix::http {
namespace {

TEST(LogThrottleTest, LetsOneThroughPerIntervalAndCountsTheRest) {
  constexpr auto kInterval = std::chrono::milliseconds(200);
  LogThrottle throttle(kInterval);
  // Not zero, so that the first Allow has to write the 0 itself.
  uint64_t skipped = 99;
  EXPECT_TRUE(throttle.Allow(skipped));
  EXPECT_EQ(skipped, 0u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(throttle.Allow(skipped));
  std::this_thread::sleep_for(kInterval * 2);
  EXPECT_TRUE(throttle.Allow(skipped));
  EXPECT_EQ(skipped, 3u);
}

}  // namespace
}  // namespace kestrix::http
