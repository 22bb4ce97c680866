#include "pkg/bpftrace/json_values.hpp"

#include <charconv>
#include <cstdint>

namespace kestrix::bpftrace::detail {

namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// Integers of up to this many digits are below 2^53, so a double holds them exactly.
constexpr size_t kExactIntegerDigits = 15;

errors::Error JsonError(error_code code) { return errors::Error(simdjson::error_message(code)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view TrimTrailingSpace(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

error_code RawValue(od::value& value, std::string_view& raw) {
  od::json_type type;
  if (error_code e = value.type().get(type)) return e;
  if (type == od::json_type::array) {
    od::array array;
    if (error_code e = value.get_array().get(array)) return e;
    return array.raw_json().get(raw);
  }
  if (type == od::json_type::object) {
    od::object object;
    if (error_code e = value.get_object().get(object)) return e;
    return object.raw_json().get(raw);
  }
  raw = TrimTrailingSpace(value.raw_json_token());
  return simdjson::SUCCESS;
}

bool DecodePlainNumber(std::string_view text, double& out) {
  size_t i = 0, n = text.size();
  bool negative = i < n && text[i] == '-';
  if (negative) ++i;
  if (i == n || !IsDigit(text[i])) return false;
  size_t digitsFrom = i;
  if (text[i] == '0') {
    ++i;
  } else {
    while (i < n && IsDigit(text[i])) ++i;
  }
  // Most values bpftrace prints are counts: short integers are converted exactly, without the
  // general conversion below (which gives the same double).
  if (i == n && n - digitsFrom <= kExactIntegerDigits) {
    uint64_t whole = 0;
    for (size_t k = digitsFrom; k < n; ++k) {
      whole = whole * 10 + static_cast<uint64_t>(text[k] - '0');
    }
    double value = static_cast<double>(whole);
    out = negative ? -value : value;
    return true;
  }
  if (i < n && text[i] == '.') {
    if (++i == n || !IsDigit(text[i])) return false;
    while (i < n && IsDigit(text[i])) ++i;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (i == n || !IsDigit(text[i])) return false;
    while (i < n && IsDigit(text[i])) ++i;
  }
  if (i != n) return false;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + n, value);
  if (ec != std::errc() || end != text.data() + n) return false;
  out = value;
  return true;
}

errors::Error DecodeBucket(od::value& element, HistBucket& bucket) {
  od::object object;
  if (error_code e = element.get_object().get(object)) return JsonError(e);
  return ForEachField(object, [&bucket](std::string_view key, od::value& value) -> errors::Error {
    if (key != "min" && key != "max" && key != "count") return {};
    od::json_type type;
    if (error_code e = value.type().get(type)) return JsonError(e);
    if (type == od::json_type::null) return {};
    std::string_view token = TrimTrailingSpace(value.raw_json_token());
    if (key == "count") {
      if (value.get_uint64().get(bucket.Count) != simdjson::SUCCESS) {
        return errors::Errorf("bucket count {} is not a non-negative integer", token);
      }
      return {};
    }
    double& bound = key == "min" ? bucket.Min : bucket.Max;
    if (value.get_double().get(bound) != simdjson::SUCCESS) {
      return errors::Errorf("bucket \"{}\" {} is not a number in range", key, token);
    }
    return {};
  });
}

}  // namespace kestrix::bpftrace::detail
