// The fields of a map's key: what each holds, read from the script's key expressions, and how
// bpftrace's text of a tuple key splits into them. bpftrace prints a key of several fields as
// their texts joined by commas, with no escape: "sleep,23910" for @x[comm, pid]. A number field
// is an integer and splits exactly; a text field may hold commas itself, and where the fields
// around it do not settle where it ends, the key cannot be split without guessing.
//
//   const KeyField fields[] = {KindOfKeyExpression("comm"), KindOfKeyExpression("pid")};
//   std::vector<std::string_view> parts;
//   if (SplitKey("a,b,23910", fields, parts)) ...;  // {"a,b", "23910"}
//   SplitKey("a,b,c", {kText, kText}, parts);         // false: "a" "b,c" or "a,b" "c"?
//
// Pure functions; safe from any thread.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace kestrix::bpftrace {

enum class KeyField {
  kNumber,   // an integer: pid, tid, cgroup, uid, cpu, a signal, an errno...
  kText,     // text: comm, str(...), func, a stack, a probe name...
  kUnknown,  // anything else: a struct field, a variable ($x), an expression
};

// What the key expression `expression` (as written in the script, trimmed) holds.
KeyField KindOfKeyExpression(std::string_view expression);

// Splits `key`, bpftrace's text of a key of fields.size() fields, into `parts` (views into
// `key`), when there is exactly one way to: each field takes one or more of the key's
// comma-separated pieces, a number field exactly one integer. False, `parts` then unspecified,
// when there is none or more than one.
bool SplitKey(std::string_view key, std::span<const KeyField> fields,
              std::vector<std::string_view>& parts);

}  // namespace kestrix::bpftrace
