// Numbers as the exposition writes them: the shortest text that reads back as the same float,
// in plain decimal notation for decimal exponents from -4 to 5 and in exponent notation
// ("1e+06", "1.5e-07") outside it; "+Inf", "-Inf", "NaN"; negative zero as "0".
//
//   std::string out;
//   prom::AppendFloat(out, 0.5);      // "0.5"
//   prom::AppendFloat(out, 1234567);  // "1.234567e+06"
//   char buf[prom::kMaxFloatChars];
//   char* end = prom::WriteFloat(buf, 42);   // "42"
//
// Pure function, locale-independent; safe from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace kestrix::prom {

// The longest text WriteFloat writes.
inline constexpr size_t kMaxFloatChars = 32;

void AppendFloat(std::string& out, double value);

// Writes the text at `out`, which has room for kMaxFloatChars; returns the end of what it wrote.
char* WriteFloat(char* out, double value);

}  // namespace kestrix::prom
