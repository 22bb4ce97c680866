// The stacks in a map's key: bpftrace's text of a `kstack` or `ustack` read into frames, and a
// tuple key that holds stacks split into its fields.
//
// bpftrace prints a stack as one text: a line break, then each frame (the innermost first) on a
// line of its own that ends with a line break. What a frame's line holds depends on the stack's
// mode and on the version (each form below as that version printed it here, `-f json`, its paths
// shortened):
//
//   mode        0.17                              0.27.1
//   bpftrace    "    do_syscall_64+677"           "do_syscall_64+677"
//               "    0x562825d9c1d5" (unknown)    "0x5655250381d8", and "0" at some stacks' end
//   perf        "\tffffffff824e2835 do_syscall_64+677"
//                                                 "\tffffffff824e2835do_syscall_64+677"
//               "\t7f7c703fe250 usleep+0 (/usr/lib/libc.so.6)"
//                                                 "\t7f363fac3250usleep+0(/usr/lib/libc.so.6)"
//   raw         (none: 0.17 has no raw mode)      "ffffffff8144cf72"
//   build_id    (none)                            "93ac61ec5a8eb1396f9fbd350e3169a558528a400xff250"
//
// 0.27.1 leaves out every blank of a key's text, those inside C++ symbols too:
// "int ns::mid<long>(long, int)+9" comes as "intns::mid<long>(long,int)+9". 0.23 prints the
// line breaks and tabs of a key as the two characters "\n" and "\t" and indents by eight blanks;
// both are read too.
//
//   errors::Result<Stack> stack = ParseStack("\n    do_syscall_64+677\n", StackOf::kKernel);
//   stack.value().frames[0].function;  // "do_syscall_64", offset 677
//   std::vector<std::string_view> fields;
//   SplitStackKey("dd,\n    do_syscall_64+677\n", {StackKeyField::Other(KeyField::kText),
//                 StackKeyField::Stack()}, fields);  // {"dd", "\n    do_syscall_64+677\n"}
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/bpftrace/key_fields.hpp"
#include "pkg/errors/error.hpp"

namespace kestrix::bpftrace {

// Whose code a stack walks: `kstack` the kernel's, `ustack` the process's.
enum class StackOf { kKernel, kUser };

// One frame of a stack, with what its mode printed; what it did not print is empty or 0.
struct Frame {
  std::string function;  // the symbol as printed; empty where only an address is known
  uint64_t offset = 0;   // from the symbol's start ("do_syscall_64+677": 677)
  // The instruction's address: in the process's (or the kernel's) address space where perf or
  // raw mode, or an unknown symbol, prints one; in build_id mode, from the start of the module.
  uint64_t address = 0;
  std::string module;   // the file of the code (perf mode's user frames); empty where unknown
  std::string buildId;  // build_id mode: the module's build ID, in lower-case hex
  bool kernel = false;  // the kernel's code (a frame of a kstack)
};

struct Stack {
  std::vector<Frame> frames;  // the innermost first, as bpftrace prints them
};

// Whose stack the key expression `expression` (as written in the script, trimmed) takes:
// `kstack` or `ustack`, in any mode or depth (`kstack(perf)`, `ustack(raw, 8)`); none for an
// expression that is not a stack.
std::optional<StackOf> StackExpression(std::string_view expression);

// Reads bpftrace's text of one stack. An empty text (0.17's empty stack) has no frames; a
// frame of address 0 (where 0.27.1 marks the end of a user stack) is left out. A frame read as
// none of the forms above is taken whole as a symbol. Fails (kInvalid) where the text is not a
// stack: it does not begin and end with a line break.
errors::Result<Stack> ParseStack(std::string_view text, StackOf of);

// A field of a key that may hold stacks: a stack, or a field of another kind.
struct StackKeyField {
  static StackKeyField Stack() { return {true, KeyField::kText}; }
  static StackKeyField Other(KeyField kind) { return {false, kind}; }
  bool stack = false;
  KeyField kind = KeyField::kUnknown;  // of a field that is not a stack
};

// Splits `key`, bpftrace's text of a key of fields.size() fields, into `parts` (views into
// `key`), when there is exactly one way to; false, `parts` then meaningless, when there is none
// or more than one. The fields are joined by commas, and both stacks and text fields may hold
// commas ("foo(int, int)+9"), so a stack is found by its line breaks: it begins with one at the
// key's start or after a comma, and ends at its last line break, the one followed by a comma or
// the key's end (no frame begins with a comma). Text fields never hold a line break (a `str()`
// that does may not split); between the stacks, the fields of other kinds split as `SplitKey`
// splits them: a number field is exactly one integer, a text field one or more comma-separated
// pieces, and a key that two ways fit is refused. 0.17 prints an empty stack as nothing at all,
// which a stack field takes where it fits.
bool SplitStackKey(std::string_view key, std::span<const StackKeyField> fields,
                   std::vector<std::string_view>& parts);

}  // namespace kestrix::bpftrace
