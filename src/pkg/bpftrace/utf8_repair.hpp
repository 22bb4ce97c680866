// The repair of a line of bpftrace's output that is not valid UTF-8. bpftrace prints map keys
// such as `comm` as the bytes it found, and any user can name a process with bytes that are not
// UTF-8; the JSON reader refuses such a line whole. Repaired, the line reads as bpftrace meant
// it, with each bad sequence shown as U+FFFD, which the exposition formats need anyway.
// Package-internal.
//
//   std::string fixed;
//   std::vector<size_t> marks;
//   RepairUtf8("caf\xff", fixed, marks);   // fixed == "caf\xef\xbf\xbd", marks == {3}
//
// Pure functions over the caller's buffers; safe from any thread on distinct ones.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::bpftrace {

// The bytes of U+FFFD, the replacement character, in UTF-8.
inline constexpr std::string_view kReplacementUtf8 = "\xef\xbf\xbd";

// Copies `text` into `out` (replacing what it held), each ill-formed sequence replaced by U+FFFD:
// every maximal part of a sequence that could have begun a well-formed character counts as one,
// any other bad byte as one of its own (the practice Unicode recommends, and the one most
// decoders follow). `marks` receives the offset in `out` of each replacement, in order.
void RepairUtf8(std::string_view text, std::string& out, std::vector<size_t>& marks);

}  // namespace kestrix::bpftrace
