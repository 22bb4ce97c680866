#include "internal/metrics/cpu_window.hpp"

namespace kestrix::metrics {

void CpuWindow::Add(Clock::time_point at, uint64_t runNanos) {
  if (!samples_.empty()) {
    if (at <= samples_.back().at) return;
    if (runNanos < samples_.back().runNanos) samples_.clear();
  }
  samples_.push_back({at, runNanos});
  // The oldest sample goes once the next one is itself a whole span old: the base stays the
  // newest sample that still spans the window.
  while (samples_.size() > 1 && at - samples_[1].at >= span_) samples_.pop_front();
}

std::optional<double> CpuWindow::Share() const {
  if (samples_.size() < 2) return std::nullopt;
  const Sample& base = samples_.front();
  const Sample& newest = samples_.back();
  const std::chrono::nanoseconds wall = newest.at - base.at;
  if (wall < span_) return std::nullopt;
  return static_cast<double>(newest.runNanos - base.runNanos) / static_cast<double>(wall.count());
}

}  // namespace kestrix::metrics
