#include "pkg/prom/float_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace kestrix::prom {

namespace {

// Plain notation is used for decimal exponents in [kMinPlainExponent, kMaxPlainExponent].
constexpr int kMinPlainExponent = -4;
constexpr int kMaxPlainExponent = 5;
// Room for a sign, 17 significant digits, a point, "e", a sign and three exponent digits.
constexpr size_t kScientificBuffer = 32;

// Integers below 2^53 are exact doubles, and their shortest text is their digits.
constexpr double kExactIntegers = 9007199254740992.0;

// A positive integral value below 2^53, without the general conversion: counts are the most
// common values of all. The same text as the general path: plain up to the largest plain
// exponent, else the digits without trailing zeros in exponent notation ("1.5e+07").
char* WriteInteger(char* out, double value) {
  char digits[kScientificBuffer];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, static_cast<uint64_t>(value));
  (void)ec;  // sixteen digits at most
  int exponent = static_cast<int>(end - digits) - 1;
  if (exponent <= kMaxPlainExponent) return std::copy(digits, end, out);
  while (end[-1] == '0') --end;  // the first digit is not zero
  *out++ = digits[0];
  if (end - digits > 1) {
    *out++ = '.';
    out = std::copy(digits + 1, end, out);
  }
  *out++ = 'e';
  *out++ = '+';
  // Two digits at least, as the general path writes them ("e+06"); 15 at most.
  if (exponent < 10) *out++ = '0';
  return std::to_chars(out, out + 4, exponent).ptr;
}

}  // namespace

void AppendFloat(std::string& out, double value) {
  char buf[kMaxFloatChars];
  out.append(buf, WriteFloat(buf, value));
}

char* WriteFloat(char* out, double value) {
  if (value == 0) {
    *out++ = '0';
    return out;
  }
  if (std::isnan(value)) return std::copy_n("NaN", 3, out);
  if (std::isinf(value)) return std::copy_n(value > 0 ? "+Inf" : "-Inf", 4, out);
  if (value < 0) {
    *out++ = '-';
    value = -value;
  }
  if (value < kExactIntegers && std::trunc(value) == value) return WriteInteger(out, value);
  char buf[kScientificBuffer];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;  // the buffer holds any double
  // buf: d[.ddd]e(+|-)xx
  char* e = std::find(buf, end, 'e');
  int exponent = 0;
  const char* digitsFrom = e + 1;
  if (*digitsFrom == '+') ++digitsFrom;  // from_chars reads no plus sign
  std::from_chars(digitsFrom, end, exponent);
  if (exponent < kMinPlainExponent || exponent > kMaxPlainExponent) return std::copy(buf, end, out);
  // The significant digits without the point.
  char digits[kScientificBuffer];
  size_t n = 0;
  for (const char* p = buf; p < e; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int pointAt = exponent + 1;  // digits before the decimal point
  if (pointAt <= 0) {
    out = std::copy_n("0.", 2, out);
    out = std::fill_n(out, -pointAt, '0');
    return std::copy_n(digits, n, out);
  }
  if (static_cast<size_t>(pointAt) >= n) {
    out = std::copy_n(digits, n, out);
    return std::fill_n(out, static_cast<size_t>(pointAt) - n, '0');
  }
  out = std::copy_n(digits, pointAt, out);
  *out++ = '.';
  return std::copy(digits + pointAt, digits + n, out);
}

}  // namespace kestrix::prom
