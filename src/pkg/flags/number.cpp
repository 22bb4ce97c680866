#include "pkg/flags/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

namespace kestrix::flags {
namespace {

// 2^63: the first whole number past the signed 64-bit range, exact as a double.
constexpr double kTwoTo63 = 9223372036854775808.0;

errors::Error Syntax(std::string_view text) {
  return errors::Errorf("strconv.ParseFloat: parsing \"{}\": invalid syntax", text);
}

errors::Error Range(std::string_view text) {
  return errors::Errorf("strconv.ParseFloat: parsing \"{}\": value out of range", text);
}

}  // namespace

errors::Result<int64_t> ParseInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // from_chars would take a second sign, "inf" and "nan"; none of them is a decimal number.
  if (digits.empty() ||
      !(digits.front() == '.' || (digits.front() >= '0' && digits.front() <= '9'))) {
    return Syntax(text);
  }
  double value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value, std::chars_format::general);
  if (ptr != end) return Syntax(text);
  if (ec == std::errc::result_out_of_range) {
    // Either too large, or so small that it rounds to zero, which cuts to 0 anyway.
    std::string copy(digits);
    if (std::isinf(std::strtod(copy.c_str(), nullptr))) return Range(text);
    return int64_t{0};
  }
  if (ec != std::errc() || !std::isfinite(value)) return Syntax(text);

  value = std::trunc(negative ? -value : value);
  if (value >= kTwoTo63 || value < -kTwoTo63) return Range(text);
  return static_cast<int64_t>(value);
}

}  // namespace kestrix::flags
