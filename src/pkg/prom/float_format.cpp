#include "pkg/prom/float_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kestrix::prom {

namespace {

// Plain notation is used for decimal exponents in [kMinPlainExponent, kMaxPlainExponent].
constexpr int kMinPlainExponent = -4;
constexpr int kMaxPlainExponent = 5;
// Room for a sign, 17 significant digits, a point, "e", a sign and three exponent digits.
constexpr size_t kScientificBuffer = 32;

}  // namespace

void AppendFloat(std::string& out, double value) {
  if (value == 0) {
    out.push_back('0');
    return;
  }
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[kScientificBuffer];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;  // the buffer holds any double
  // buf: [-]d[.ddd]e(+|-)xx
  char* e = std::find(buf, end, 'e');
  int exponent = 0;
  const char* digitsFrom = e + 1;
  if (*digitsFrom == '+') ++digitsFrom;  // from_chars reads no plus sign
  std::from_chars(digitsFrom, end, exponent);
  if (exponent < kMinPlainExponent || exponent > kMaxPlainExponent) {
    out.append(buf, end);
    return;
  }
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  // The significant digits without the point.
  char digits[kScientificBuffer];
  size_t n = 0;
  for (; p < e; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int pointAt = exponent + 1;  // digits before the decimal point
  if (pointAt <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-pointAt), '0');
    out.append(digits, n);
  } else if (static_cast<size_t>(pointAt) >= n) {
    out.append(digits, n);
    out.append(static_cast<size_t>(pointAt) - n, '0');
  } else {
    out.append(digits, static_cast<size_t>(pointAt));
    out.push_back('.');
    out.append(digits + pointAt, n - static_cast<size_t>(pointAt));
  }
}

}  // namespace kestrix::prom
