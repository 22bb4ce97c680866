// The duration syntax of the command line and of the configuration file: an optionally signed
// sequence of decimal numbers, each with an optional fraction and a unit.
//
//   ParseDuration("1m30s")  -> 90s
//   ParseDuration("-1.5h")  -> -5400s
//   ParseDuration("0")      -> 0             the only number allowed without a unit
//   ParseDuration("10")     -> error `time: missing unit in duration "10"`
//
// Units: "ns", "us" (also "µs" with the micro sign or "μs" with the Greek mu), "ms", "s", "m",
// "h". A value beyond the signed 64-bit count of nanoseconds is refused.
// A pure function; safe from any thread.
#pragma once

#include <chrono>
#include <string_view>

#include "pkg/errors/error.hpp"

namespace kestrix::flags {

// Errors: `time: invalid duration "%s"`, `time: missing unit in duration "%s"`,
// `time: unknown unit "%s" in duration "%s"`, each quoting the text as given.
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace kestrix::flags
