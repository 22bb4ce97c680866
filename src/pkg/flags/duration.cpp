/*
 * Turns duration text into signed nanoseconds by eating a view from the front: an optional sign,
 * then groups of number and unit. Each group is scaled to nanoseconds and added to an unsigned
 * total that the checks hold at 2^63 or less; the sign is applied only at the end. The input
 * itself stays untouched, so that errors can quote it whole.
 */
#include "pkg/flags/duration.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace kestrix::flags {
namespace {

// The magnitude of the most negative duration; positive ones stop one below it.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // micro sign
    {"\xCE\xBCs", 1'000},  // Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

errors::Error Invalid(std::string_view text) {
  return errors::Errorf("time: invalid duration \"{}\"", text);
}

}  // namespace

errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  // A lone sign ends here too, while "+0" and "-0" have already passed as zero.
  if (s.empty()) return Invalid(text);

  uint64_t total = 0;
  while (!s.empty()) {
    if (s.front() != '.' && !IsDigit(s.front())) return Invalid(text);

    // The whole part; it must not overflow on its own.
    uint64_t whole = 0;
    bool haveWhole = false;
    while (!s.empty() && IsDigit(s.front())) {
      if (whole > (kMaxMagnitude - 9) / 10) return Invalid(text);
      whole = whole * 10 + static_cast<uint64_t>(s.front() - '0');
      haveWhole = true;
      s.remove_prefix(1);
    }

    // The fraction; digits beyond what 64 bits can scale are dropped, not refused.
    uint64_t fraction = 0;
    // Ten to the number of fraction digits kept. For "1.5h", fraction is 5 and scale 10, so 5 *
    // (3.6e12 / 10) adds 1.8e12 to the 3.6e12 of the whole hour.
    double scale = 1;
    bool haveFraction = false;
    bool fractionFull = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      while (!s.empty() && IsDigit(s.front())) {
        haveFraction = true;
        if (!fractionFull && fraction <= (kMaxMagnitude - 9) / 10) {
          fraction = fraction * 10 + static_cast<uint64_t>(s.front() - '0');
          scale *= 10;
        } else {
          fractionFull = true;
        }
        s.remove_prefix(1);
      }
    }
    if (!haveWhole && !haveFraction) return Invalid(text);

    // The unit runs up to the next digit or point, so "1h30m" splits after "h", but "1h-30m" reads
    // the unit "h-" and is refused.
    size_t unitLength = 0;
    while (unitLength < s.size() && s[unitLength] != '.' && !IsDigit(s[unitLength])) ++unitLength;
    std::string_view unitName = s.substr(0, unitLength);
    s.remove_prefix(unitLength);
    if (unitName.empty()) {
      return errors::Errorf("time: missing unit in duration \"{}\"", text);
    }
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unitName) unit = &u;
    }
    if (unit == nullptr) {
      return errors::Errorf("time: unknown unit \"{}\" in duration \"{}\"", unitName, text);
    }

    if (whole > kMaxMagnitude / unit->nanos) return Invalid(text);
    uint64_t value = whole * unit->nanos;
    // The product is cut toward zero, so "0.5ns" adds nothing. It is too small to wrap the
    // unsigned sum before the check below.
    if (fraction > 0) {
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit->nanos) / scale));
      if (value > kMaxMagnitude) return Invalid(text);
    }
    if (value > kMaxMagnitude - total) return Invalid(text);
    total += value;
  }

  if (negative) {
    // -2^63 is representable; the cast through the unsigned negation keeps it exact.
    return std::chrono::nanoseconds(static_cast<int64_t>(~total + 1));
  }
  // The loop lets exactly 2^63 through for the negative case: "-9223372036.854775808s" is
  // accepted, the same text without the minus is refused.
  if (total > kMaxMagnitude - 1) return Invalid(text);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace kestrix::flags
