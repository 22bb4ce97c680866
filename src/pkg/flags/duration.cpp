#include "pkg/flags/duration.hpp"

#include <array>
#include <cstdint>
#include <optional>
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

// The number of one term, "1.5" of "1.5h": its whole part and its fraction (digits beyond what
// 64 bits can scale are dropped, not refused), consumed from `s`.
struct Number {
  uint64_t whole = 0;
  uint64_t fraction = 0;
  double scale = 1;  // the fraction's divisor: 10 per digit kept
};
std::optional<Number> TakeNumber(std::string_view& s) {
  Number n;
  bool haveWhole = false;
  while (!s.empty() && IsDigit(s.front())) {
    // The whole part must not overflow on its own.
    if (n.whole > (kMaxMagnitude - 9) / 10) return std::nullopt;
    n.whole = n.whole * 10 + static_cast<uint64_t>(s.front() - '0');
    haveWhole = true;
    s.remove_prefix(1);
  }
  bool haveFraction = false;
  bool fractionFull = false;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    while (!s.empty() && IsDigit(s.front())) {
      haveFraction = true;
      if (!fractionFull && n.fraction <= (kMaxMagnitude - 9) / 10) {
        n.fraction = n.fraction * 10 + static_cast<uint64_t>(s.front() - '0');
        n.scale *= 10;
      } else {
        fractionFull = true;
      }
      s.remove_prefix(1);
    }
  }
  if (!haveWhole && !haveFraction) return std::nullopt;
  return n;
}

// The unit of one term, consumed from `s`; its error names the whole duration `text`.
errors::Result<const Unit*> TakeUnit(std::string_view& s, std::string_view text) {
  size_t length = 0;
  while (length < s.size() && s[length] != '.' && !IsDigit(s[length])) ++length;
  std::string_view name = s.substr(0, length);
  s.remove_prefix(length);
  if (name.empty()) return errors::Errorf("time: missing unit in duration \"{}\"", text);
  for (const Unit& u : kUnits) {
    if (u.name == name) return &u;
  }
  return errors::Errorf("time: unknown unit \"{}\" in duration \"{}\"", name, text);
}

// One term ("1.5h") in nanoseconds, consumed from `s`.
errors::Result<uint64_t> TakeTerm(std::string_view& s, std::string_view text) {
  if (s.front() != '.' && !IsDigit(s.front())) return Invalid(text);
  std::optional<Number> n = TakeNumber(s);
  if (!n) return Invalid(text);
  errors::Result<const Unit*> unit = TakeUnit(s, text);
  if (!unit.ok()) return unit.error();
  const uint64_t nanos = unit.value()->nanos;
  if (n->whole > kMaxMagnitude / nanos) return Invalid(text);
  uint64_t value = n->whole * nanos;
  if (n->fraction > 0) {
    value += static_cast<uint64_t>(static_cast<double>(n->fraction) *
                                   (static_cast<double>(nanos) / n->scale));
    if (value > kMaxMagnitude) return Invalid(text);
  }
  return value;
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
  if (s.empty()) return Invalid(text);
  uint64_t total = 0;
  while (!s.empty()) {
    errors::Result<uint64_t> term = TakeTerm(s, text);
    if (!term.ok()) return term.error();
    if (term.value() > kMaxMagnitude - total) return Invalid(text);
    total += term.value();
  }
  if (negative) {
    // -2^63 is representable; the cast through the unsigned negation keeps it exact.
    return std::chrono::nanoseconds(static_cast<int64_t>(~total + 1));
  }
  if (total > kMaxMagnitude - 1) return Invalid(text);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace kestrix::flags
