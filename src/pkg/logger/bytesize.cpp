#include "pkg/logger/bytesize.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace kestrix::logger {
namespace {

struct Unit {
  std::string_view name;
  double multiplier;
};

// Decimal units are powers of 1000, binary ones powers of 1024; every multiplier is exact in
// double precision.
constexpr Unit kUnits[] = {
    {"", 1},
    {"b", 1},
    {"k", 1e3},
    {"kb", 1e3},
    {"ki", 1024.0},
    {"kib", 1024.0},
    {"m", 1e6},
    {"mb", 1e6},
    {"mi", 1048576.0},
    {"mib", 1048576.0},
    {"g", 1e9},
    {"gb", 1e9},
    {"gi", 1073741824.0},
    {"gib", 1073741824.0},
    {"t", 1e12},
    {"tb", 1e12},
    {"ti", 1099511627776.0},
    {"tib", 1099511627776.0},
    {"p", 1e15},
    {"pb", 1e15},
    {"pi", 1125899906842624.0},
    {"pib", 1125899906842624.0},
    {"e", 1e18},
    {"eb", 1e18},
    {"ei", 1152921504606846976.0},
    {"eib", 1152921504606846976.0},
};

// 2^63: the first size that does not fit the signed size limit.
constexpr double kTooLarge = 9223372036854775808.0;

constexpr std::string_view kSpaces = " \t\n\v\f\r";

bool IsNumberChar(char c) { return (c >= '0' && c <= '9') || c == '.' || c == ','; }

errors::Error ParseFloatError(std::string_view number, std::string_view reason) {
  return errors::Errorf("strconv.ParseFloat: parsing \"{}\": {}", number, reason);
}

// Reads a decimal number with an optional fractional part ("10", "1.5", ".5", "5.").
errors::Result<double> ParseDecimal(const std::string& number) {
  double value = 0;
  const char* begin = number.data();
  const char* end = begin + number.size();
  auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::fixed);
  if (ec == std::errc::invalid_argument || ptr != end) {
    return ParseFloatError(number, "invalid syntax");
  }
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way: too large when a digit before the full stop is not zero,
    // otherwise too small to tell from zero, which is zero bytes.
    std::string_view whole = std::string_view(number).substr(0, number.find('.'));
    if (whole.find_first_not_of('0') != std::string_view::npos) {
      return ParseFloatError(number, "value out of range");
    }
    return 0.0;
  }
  return value;
}

std::string LowerTrimmed(std::string_view text) {
  size_t first = text.find_first_not_of(kSpaces);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kSpaces);
  std::string out(text.substr(first, last - first + 1));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

errors::Result<int64_t> ParseByteSize(std::string_view text) {
  size_t numberEnd = 0;
  while (numberEnd < text.size() && IsNumberChar(text[numberEnd])) ++numberEnd;

  std::string number;
  number.reserve(numberEnd);
  for (char c : text.substr(0, numberEnd)) {
    if (c != ',') number.push_back(c);
  }
  errors::Result<double> value = ParseDecimal(number);
  if (!value.ok()) return value.error();

  std::string unit = LowerTrimmed(text.substr(numberEnd));
  const Unit* found = nullptr;
  for (const Unit& u : kUnits) {
    if (u.name == unit) {
      found = &u;
      break;
    }
  }
  if (found == nullptr) return errors::Errorf("unhandled size name: {}", unit);

  double bytes = value.value() * found->multiplier;
  if (!(bytes < kTooLarge)) return errors::Errorf("too large: {}", text);
  return static_cast<int64_t>(std::trunc(bytes));
}

}  // namespace kestrix::logger
