// The integer syntax of the command line: a decimal floating-point number, an exponent
// allowed, cut toward zero.
//
//   ParseInteger("100")   -> 100
//   ParseInteger("2.9")   -> 2
//   ParseInteger("1e3")   -> 1000
//   ParseInteger("-2.5")  -> -2
//   ParseInteger("0x10")  -> error `strconv.ParseFloat: parsing "0x10": invalid syntax`
//
// A pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/errors/error.hpp"

namespace kestrix::flags {

// Errors, each quoting the text as given: `strconv.ParseFloat: parsing "%s": invalid syntax`
// for anything that is not a finite decimal number, `... value out of range` for a number
// whose whole part does not fit a signed 64-bit integer.
errors::Result<int64_t> ParseInteger(std::string_view text);

}  // namespace kestrix::flags
