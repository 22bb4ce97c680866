// What bpftrace's builtins and functions give, as the reading of a script needs to know it: text
// (a command, a symbol, a stack) or a number.
//
//   IsTextBuiltin("comm");     // true: @x[comm] is keyed by text
//   IsTextFunction("ksym");    // true: ksym(addr) is text
//   IsNumberBuiltin("pid");    // true
//
// Pure functions over fixed tables; safe from any thread. Package-internal.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace kestrix::bpftrace {

// Builtins whose value is text or a stack, called or not: "kstack" and "kstack(perf, 3)" alike.
inline constexpr std::array<std::string_view, 7> kTextBuiltins = {
    "comm", "pcomm", "func", "probe", "username", "kstack", "ustack"};
// Functions that return text, bytes or a stack rather than a number.
inline constexpr std::array<std::string_view, 13> kTextFunctions = {
    "str",  "buf",         "ksym",    "usym",     "ntop",   "pton",  "strftime",
    "path", "cgroup_path", "macaddr", "strerror", "kstack", "ustack"};
// Builtins whose value is a number.
inline constexpr std::array<std::string_view, 12> kNumberBuiltins = {
    "pid",   "tid",     "uid",    "gid",    "cpu",   "cgroup",
    "nsecs", "elapsed", "retval", "numaid", "ncpus", "rand"};

inline bool IsTextBuiltin(std::string_view word) {
  return std::find(kTextBuiltins.begin(), kTextBuiltins.end(), word) != kTextBuiltins.end();
}
inline bool IsTextFunction(std::string_view word) {
  return std::find(kTextFunctions.begin(), kTextFunctions.end(), word) != kTextFunctions.end();
}
inline bool IsNumberBuiltin(std::string_view word) {
  return std::find(kNumberBuiltins.begin(), kNumberBuiltins.end(), word) != kNumberBuiltins.end();
}

}  // namespace kestrix::bpftrace
