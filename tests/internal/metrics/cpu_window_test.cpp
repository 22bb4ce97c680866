// The share of one CPU over a sliding window, fed samples and times by hand: never told before a
// whole window, measured from the newest sample a whole window old, started over when the total
// falls.
#include "internal/metrics/cpu_window.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace kestrix::metrics {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint64_t kMs = 1'000'000;  // nanoseconds

TEST(CpuWindow, TheShareOverTheLastWholeWindow) {
  struct Sample {
    milliseconds at;
    uint64_t runNanos;
  };
  const struct {
    const char* name;
    std::vector<Sample> samples;
    std::optional<double> share;
  } cases[] = {
      {"no sample", {}, std::nullopt},
      {"one sample", {{milliseconds(0), 0}}, std::nullopt},
      {"less than a window", {{milliseconds(0), 0}, {milliseconds(9999), 500 * kMs}}, std::nullopt},
      {"a whole window", {{milliseconds(0), 0}, {seconds(10), 100 * kMs}}, 0.01},
      {"a second a sample",
       {{seconds(0), 0},
        {seconds(1), 10 * kMs},
        {seconds(2), 20 * kMs},
        {seconds(3), 30 * kMs},
        {seconds(4), 40 * kMs},
        {seconds(5), 50 * kMs},
        {seconds(6), 60 * kMs},
        {seconds(7), 70 * kMs},
        {seconds(8), 80 * kMs},
        {seconds(9), 90 * kMs},
        {seconds(10), 100 * kMs},
        {seconds(11), 110 * kMs}},
       0.01},
      // The cost of the first seconds slides out: from second 2 to 12 it cost 50 ms.
      {"a costly start slides out",
       {{seconds(0), 0},
        {seconds(1), 900 * kMs},
        {seconds(2), 950 * kMs},
        {seconds(10), 990 * kMs},
        {seconds(12), 1000 * kMs}},
       0.005},
      // A gap in the samples (reads that failed) is measured over its whole length.
      {"a gap", {{seconds(0), 0}, {seconds(1), 10 * kMs}, {seconds(16), 160 * kMs}}, 0.01},
      // Four CPUs' worth.
      {"more than one CPU", {{seconds(0), 0}, {seconds(10), 40'000 * kMs}}, 4.0},
      // Fewer nanoseconds than before: the programs changed, the window starts again.
      {"a total that falls",
       {{seconds(0), 0}, {seconds(10), 5'000 * kMs}, {seconds(11), 10 * kMs}},
       std::nullopt},
      {"a total that falls, then a window",
       {{seconds(0), 0}, {seconds(10), 5'000 * kMs}, {seconds(11), 0}, {seconds(21), 10 * kMs}},
       0.001},
      // A sample that does not come after the newest is passed over.
      {"a sample out of order", {{seconds(0), 0}, {seconds(10), 100 * kMs}, {seconds(5), 0}}, 0.01},
  };
  for (const auto& c : cases) {
    CpuWindow window;
    const CpuWindow::Clock::time_point start{};
    for (const Sample& s : c.samples) window.Add(start + s.at, s.runNanos);
    const std::optional<double> share = window.Share();
    ASSERT_EQ(share.has_value(), c.share.has_value()) << c.name;
    if (share) {
      EXPECT_NEAR(*share, *c.share, 1e-12) << c.name;
    }
  }
}

TEST(CpuWindow, ANewChildStartsAfresh) {
  CpuWindow window(seconds(2));
  const CpuWindow::Clock::time_point start{};
  window.Add(start, 0);
  window.Add(start + seconds(2), 2'000 * kMs);
  ASSERT_EQ(window.Share(), 1.0);
  window.Reset();
  window.Add(start + seconds(3), 0);
  EXPECT_EQ(window.Share(), std::nullopt);
  window.Add(start + seconds(5), 20 * kMs);
  ASSERT_TRUE(window.Share().has_value());
  EXPECT_NEAR(*window.Share(), 0.01, 1e-12);
}

}  // namespace
}  // namespace kestrix::metrics
