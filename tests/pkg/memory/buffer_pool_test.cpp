/*
 * Checks which spare string a buffer pool hands out and which returned strings it keeps. Each test
 * gives strings of known capacity to a pool and then reads the capacity of what Take returns. A
 * spare leaves the pool when taken, so the order of the calls decides each result.
 */
#include "pkg/memory/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrix::memory {
namespace {

constexpr size_t kMin = BufferPool::kMinBytes;

// Assigning short text keeps the reserved capacity, and gives Take something to clear.
std::string WithCapacity(size_t bytes) {
  std::string s;
  s.reserve(bytes);
  s = "leftover";
  return s;
}

TEST(BufferPoolTest, HandsOutTheSmallestSpareThatFitsElseTheLargest) {
  BufferPool pool(/*maxSpares=*/3, /*maxBytes=*/100 * kMin);
  pool.Give(WithCapacity(2 * kMin));
  pool.Give(WithCapacity(8 * kMin));
  pool.Give(WithCapacity(4 * kMin));

  // Spares of 4 and 8 kMin both fit a need of 3; the smaller one goes.
  std::string fits = pool.Take(3 * kMin);
  EXPECT_GE(fits.capacity(), 4 * kMin);
  EXPECT_LT(fits.capacity(), 8 * kMin);
  EXPECT_TRUE(fits.empty()) << "a spare comes back empty";

  std::string largest = pool.Take(50 * kMin);
  EXPECT_GE(largest.capacity(), 8 * kMin);

  std::string last = pool.Take(kMin);
  EXPECT_GE(last.capacity(), 2 * kMin);
  EXPECT_LT(last.capacity(), 4 * kMin);

  // The capacity of a fresh string marks a buffer that did not come from the pool.
  EXPECT_EQ(pool.Take(kMin).capacity(), std::string().capacity()) << "no spare left";
}

TEST(BufferPoolTest, KeepsNeitherSmallNorHugeBuffersNorMoreThanItsSpares) {
  BufferPool pool(/*maxSpares=*/1, /*maxBytes=*/10 * kMin);
  pool.Give(WithCapacity(kMin / 2));   // small: the heap serves those well
  pool.Give(WithCapacity(20 * kMin));  // huge: its memory goes back
  EXPECT_EQ(pool.Take(kMin).capacity(), std::string().capacity());

  pool.Give(WithCapacity(2 * kMin));
  pool.Give(WithCapacity(3 * kMin));  // no room for a second spare
  EXPECT_LT(pool.Take(kMin).capacity(), 3 * kMin);
  EXPECT_EQ(pool.Take(kMin).capacity(), std::string().capacity());

  pool.Give(WithCapacity(2 * kMin));
  EXPECT_EQ(pool.Take(kMin - 1).capacity(), std::string().capacity())
      << "a small need gets a new buffer, not a large spare";
}

}  // namespace
}  // namespace kestrix::memory
