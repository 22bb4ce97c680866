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

#include <algorithm>
#include <cstdint>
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

// The one way `fields` fields take `pieces` (consecutive views into one text, a comma between
// each two), each one or more pieces where `fits(field, from, to)` says that pieces [from, to)
// fit it: each field's text, commas within it, in `parts`. False when there is no way, or more
// than one. By dynamic programming over (fields, pieces), for the keys SplitKey and
// SplitStackKey split.
template <typename Fits>
bool SplitOneWay(std::span<const std::string_view> pieces, size_t fields, const Fits& fits,
                 std::vector<std::string_view>& parts) {
  const size_t k = fields;
  const size_t n = pieces.size();
  if (n < k || k == 0) return false;
  // ways[i][j]: in how many ways (0, 1, or 2 for more) the first i fields take the first j
  // pieces; from[i][j]: where field i-1 starts in the one way there is.
  std::vector<uint8_t> ways((k + 1) * (n + 1), 0);
  std::vector<uint32_t> from((k + 1) * (n + 1), 0);
  auto at = [n](size_t i, size_t j) { return i * (n + 1) + j; };
  ways[at(0, 0)] = 1;
  for (size_t i = 1; i <= k; ++i) {
    for (size_t j = i; j <= n - (k - i); ++j) {
      for (size_t s = i - 1; s < j; ++s) {
        if (ways[at(i - 1, s)] == 0 || !fits(i - 1, s, j)) continue;
        ways[at(i, j)] = static_cast<uint8_t>(std::min(2, ways[at(i, j)] + ways[at(i - 1, s)]));
        from[at(i, j)] = static_cast<uint32_t>(s);
      }
    }
  }
  if (ways[at(k, n)] != 1) return false;
  // The one way, back from the end: each field's pieces, with the commas between them.
  parts.resize(k);
  size_t end = n;
  for (size_t i = k; i > 0; --i) {
    size_t begin = from[at(i, end)];
    const char* first = pieces[begin].data();
    const char* last = pieces[end - 1].data() + pieces[end - 1].size();
    parts[i - 1] = std::string_view(first, static_cast<size_t>(last - first));
    end = begin;
  }
  return true;
}

}  // namespace kestrix::bpftrace
