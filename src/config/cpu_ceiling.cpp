/*
 * Turns a percentage text into a share of one CPU, bounded by the number of CPUs. ParseCpuCeiling
 * checks the form by hand, converts the digits, then checks the range; HostCpus supplies a count
 * for that bound.
 */
#include "config/cpu_ceiling.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <thread>

namespace kestrix::config {

errors::Result<CpuCeiling> ParseCpuCeiling(std::string_view text, unsigned cpus) {
  const auto expected = [&] {
    return errors::Errorf("expected a share of one CPU such as 2% or 0.5%, not \"{}\"", text);
  };
  // Digits, an optional fraction, and the sign: no exponent, no sign, no space, which
  // from_chars alone would let through or stop short at.
  if (text.size() < 2 || text.back() != '%') return expected();
  const std::string_view number = text.substr(0, text.size() - 1);
  const size_t dot = number.find('.');
  const auto digits = [](std::string_view run) {
    return !run.empty() &&
           std::all_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // "2.5" splits into "2" and "5" and passes. ".5" and "5." have an empty side, and "1.2.3" leaves
  // a dot in its second part, so all three are refused.
  if (!digits(number.substr(0, dot)) ||
      (dot != std::string_view::npos && !digits(number.substr(dot + 1)))) {
    return expected();
  }
  double percent = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), percent);
  if (ec != std::errc() || end != number.data() + number.size()) return expected();
  // "0.0%" has a valid form and is refused only here.
  if (percent <= 0) return errors::Errorf("must be above 0%, not \"{}\"", text);
  // With 8 CPUs the limit is 800; a count of 0 is taken as 1.
  const double most = 100.0 * std::max(cpus, 1u);
  if (percent > most) {
    return errors::Errorf("must be at most {}% (100% for each of the host's {} CPUs), not \"{}\"",
                          most, std::max(cpus, 1u), text);
  }
  return CpuCeiling{.share = percent / 100.0, .written = std::string(text)};
}

unsigned HostCpus() { return std::max(std::thread::hardware_concurrency(), 1u); }

}  // namespace kestrix::config
