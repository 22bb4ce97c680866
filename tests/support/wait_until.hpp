// A bounded wait for something another thread or a child brings about.
//
//   EXPECT_TRUE(testing::WaitUntil(std::chrono::seconds(5), [&] { return ended(); }));
#pragma once

#include <chrono>
#include <thread>

namespace kestrix::testing {

// Asks `pred` every 5 ms until it holds (true) or `limit` has passed (false).
template <typename Pred>
bool WaitUntil(std::chrono::milliseconds limit, Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kestrix::testing
