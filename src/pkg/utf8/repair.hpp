// The repair of text that is not valid UTF-8. Any user can name a process, a file or a cgroup
// with bytes that are not UTF-8, and such names reach kestrix as bpftrace's map keys, as cgroup
// paths and as user names; the exposition formats need UTF-8, and a name dropped for its bytes
// would hide what it names. Repaired, each bad sequence shows as U+FFFD.
//
//   std::string fixed;
//   std::vector<size_t> marks;
//   utf8::Repair("caf\xff", fixed, marks);   // fixed == "caf\xef\xbf\xbd", marks == {3}
//   std::string name = utf8::Repaired("x\xfe");  // "x\xef\xbf\xbd"; valid text comes back as it is
//
// Pure functions over the caller's buffers; safe from any thread on distinct ones.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::utf8 {

// The bytes of U+FFFD, the replacement character, in UTF-8.
inline constexpr std::string_view kReplacementUtf8 = "\xef\xbf\xbd";

// Whether `text` is well-formed UTF-8 throughout.
bool IsValid(std::string_view text);

// Copies `text` into `out` (replacing what it held), each ill-formed sequence replaced by U+FFFD:
// every maximal part of a sequence that could have begun a well-formed character counts as one,
// any other bad byte as one of its own (the practice Unicode recommends, and the one most
// decoders follow). `marks` receives the offset in `out` of each replacement, in order.
void Repair(std::string_view text, std::string& out, std::vector<size_t>& marks);

// `text` repaired as Repair does, as a string of its own.
std::string Repaired(std::string_view text);

}  // namespace kestrix::utf8
