// `CpuWindow`: the share of one CPU a script's BPF programs took over the last window of time,
// from samples of their total run time. It is what a script's CPU ceiling is judged on.
//
//   metrics::CpuWindow window;                  // a window of kCeilingWindow
//   window.Add(now, runNanos);                  // about once a second
//   if (std::optional<double> share = window.Share(); share && *share > 0.02) ...;
//
// A window holds the samples of one child: a new child starts a new window (Reset). The share is
// told only once the samples span a whole window, so that a script is never judged on the first
// seconds of its run, whose start-up may cost more than its steady state.
//
// Not safe to use from several threads at once; its owner serialises the calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace kestrix::metrics {

// The span a script's share of the CPU is measured over.
inline constexpr std::chrono::seconds kCeilingWindow{10};

class CpuWindow {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CpuWindow(std::chrono::nanoseconds span = kCeilingWindow) : span_(span) {}

  // Adds what the programs had run in all, in nanoseconds, at `at`. A sample that does not come
  // after the newest is passed over; a total below the newest (the programs the child holds
  // changed) starts the window over from this sample.
  void Add(Clock::time_point at, uint64_t runNanos);

  // The share of one CPU (0.5 for half of one) from the newest sample at least the span older
  // than the newest one to the newest: Δrun / Δwall over at least the whole span. None until the
  // samples span it.
  std::optional<double> Share() const;

  // Forgets every sample: the next child's window starts empty.
  void Reset() { samples_.clear(); }

 private:
  struct Sample {
    Clock::time_point at;
    uint64_t runNanos = 0;
  };

  std::chrono::nanoseconds span_;
  std::deque<Sample> samples_;  // oldest first: the base of the window, then every later one
};

}  // namespace kestrix::metrics
