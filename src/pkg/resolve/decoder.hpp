// What the values of a label are decoded as: the numbers a bpftrace map is keyed by (a cgroup
// id, an errno, a signal, a system call, a user id) turned into the names an operator queries
// by. A configuration names the decoder of each label; "none" keeps the number.
//
//   std::optional<resolve::Decoder> decoder = resolve::ParseDecoder("syscall");
//   if (!decoder) ...;                        // not a decoder's name
//   resolve::DecoderName(*decoder);           // "syscall"
//
// Pure functions: safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace kestrix::resolve {

enum class Decoder { kNone, kCgroup, kErrno, kSignal, kSyscall, kUid };

// The decoder called `name` ("none", "cgroup", "errno", "signal", "syscall", "uid"), as a
// configuration writes it; none for any other text (names are lower case only).
std::optional<Decoder> ParseDecoder(std::string_view name);

// The name ParseDecoder reads back as `decoder`.
std::string_view DecoderName(Decoder decoder);

}  // namespace kestrix::resolve
