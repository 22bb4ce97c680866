// Value-level helpers of the JSON decoding of bpftrace's output, shared by the general decoder
// (JsonDecoder) and the one-pass line decoder (LineDecoder), so that both read every value by
// the same rules. Package-internal.
//
//   std::string_view raw;
//   if (error_code e = detail::RawValue(value, raw)) ...;   // the value's JSON text
//   double d;
//   if (detail::DecodePlainNumber(raw, d)) ...;             // without the JSON reader
//
// Pure functions over the caller's values; safe from any thread on distinct values.
#pragma once

#include <simdjson.h>

#include <string_view>

#include "pkg/bpftrace/json_decoder.hpp"
#include "pkg/errors/error.hpp"

namespace kestrix::bpftrace::detail {

// `text` without the JSON white space at its end.
std::string_view TrimTrailingSpace(std::string_view text);

// The JSON text of a value, byte for byte; the value is consumed. A scalar's text is its token
// (the reader checks a scalar only when it is decoded).
simdjson::error_code RawValue(simdjson::ondemand::value& value, std::string_view& raw);

// A JSON number in its plain form, -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, decoded
// without starting the JSON reader: a keyed map holds one per key. False for anything else, a
// number out of range included, which is left to the reader (it also words the error).
bool DecodePlainNumber(std::string_view text, double& out);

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
