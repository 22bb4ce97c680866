// The byte-size syntax of the log file's size limit: a decimal number, optionally with a
// fractional part and with commas as digit-group separators, followed by an optional unit.
//
//   ParseByteSize("10MB")    -> 10000000       decimal units are powers of 1000
//   ParseByteSize("10MiB")   -> 10485760       binary units are powers of 1024
//   ParseByteSize("1,024")   -> 1024           commas are dropped wherever they stand
//   ParseByteSize("1.5K")    -> 1500
//   ParseByteSize("10 XB")   -> error "unhandled size name: xb"
//   ParseByteSize("16EiB")   -> error "too large: 16EiB"
//   ParseByteSize(" 10MB")   -> error `strconv.ParseFloat: parsing "": invalid syntax`
//
// Units (any case, white space around them ignored): none or b; k, kb; ki, kib; m, mb; mi, mib;
// g, gb; gi, gib; t, tb; ti, tib; p, pb; pi, pib; e, eb; ei, eib. There is no exponent
// notation: "1e3" is 1 with the unit "e3". The number is multiplied by the unit in double
// precision and cut toward zero, so "8.2MB" is 8199999 bytes. A size of 2^63 bytes or more does
// not fit the signed limit and is refused as too large. Only ASCII digits make up the number.
//
// A pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/errors/error.hpp"

namespace kestrix::logger {

// Parses `text` into a number of bytes. Errors: the number parser's own error for a missing or
// malformed number ("strconv.ParseFloat: parsing \"%s\": invalid syntax" or "... value out of
// range"), "unhandled size name: %v" with the lower-cased unit, "too large: %v" with `text` as
// written.
errors::Result<int64_t> ParseByteSize(std::string_view text);

}  // namespace kestrix::logger
