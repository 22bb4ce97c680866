// Value-level helpers of the JSON decoding of bpftrace's output, shared by the general decoder
// (JsonDecoder) and the one-pass line decoder (LineDecoder), so that both read every value by
// the same rules. Package-internal.
//
//   std::string_view raw;
//   if (error_code e = detail::RawValue(value, raw)) ...;   // the value's JSON text
//   double d;
//   if (detail::DecodePlainNumber(raw, d)) ...;             // without the JSON reader
//   if (detail::DecodeIntegerString(raw, d)) ...;           // "18446744073709551615"
//
// Pure functions over the caller's values; safe from any thread on distinct values.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/bpftrace/variables.hpp"
#include "pkg/errors/error.hpp"

namespace kestrix::bpftrace::detail {

// `text` without the JSON white space at its end.
std::string_view TrimTrailingSpace(std::string_view text);

// `text` without the JSON white space at either end.
std::string_view TrimSpace(std::string_view text);

// The JSON text of a value, byte for byte; the value is consumed. A scalar's text is its token
// (the reader checks a scalar only when it is decoded).
simdjson::error_code RawValue(simdjson::ondemand::value& value, std::string_view& raw);

// A JSON number in its plain form, -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, decoded
// without starting the JSON reader: a keyed map holds one per key. False for anything else, a
// number out of range included, which is left to the reader (it also words the error).
bool DecodePlainNumber(std::string_view text, double& out);

// A JSON string that spells an integer, "-?(0|[1-9][0-9]*)" between its quotes and nothing else:
// the form in which bpftrace prints integers a double cannot hold exactly (u64 counts, the
// extremes of s64). Decoded as the number it spells, to the nearest double, or exactly into a
// uint64_t (a negative or larger one fails). False for anything else, escapes included.
bool DecodeIntegerString(std::string_view token, double& out);
bool DecodeIntegerString(std::string_view token, uint64_t& out);

// Unescapes the JSON string whose text starts at `raw` (just after its opening quote) into `out`,
// for a string the JSON reader refuses to unescape: an escape of a lone UTF-16 surrogate becomes
// U+FFFD, as a byte that is not valid UTF-8 does. False when the string is malformed otherwise (an
// unknown escape, bad hex digits, no closing quote before `end`).
bool UnescapeRepairing(const char* raw, const char* end, std::string& out);

// Calls fn(key, value) -> errors::Error for each member of `object`, key unescaped; stops at the
// first error, the reader's or fn's.
template <typename Fn>
errors::Error ForEachField(simdjson::ondemand::object& object, Fn&& fn) {
  for (auto result : object) {
    simdjson::ondemand::field field;
    if (simdjson::error_code e = std::move(result).get(field)) {
      return errors::Error(simdjson::error_message(e));
    }
    std::string_view key;
    if (simdjson::error_code e = field.unescaped_key().get(key)) {
      return errors::Error(simdjson::error_message(e));
    }
    simdjson::ondemand::value value = field.value();
    if (errors::Error err = fn(key, value)) return err;
  }
  return {};
}

// Decodes one bucket object into `bucket`; members that are null are left as they are.
errors::Error DecodeBucket(simdjson::ondemand::value& element, HistBucket& bucket);

}  // namespace kestrix::bpftrace::detail
