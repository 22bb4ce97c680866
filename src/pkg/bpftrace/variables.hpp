// The typed variables of bpftrace's output: how the caller wants each variable read, and what a
// "map" or "hist" line gives for it once decoded.
//
//   const WantedVar wanted[] = {{"bytes", VarKind::kNumberMap}, {"lat", VarKind::kHistogram}};
//   AnswerDecoder decoder(wanted, DumpMarks{});
//   ...
//   for (const Variable& var : line.variables) {          // var.index: 0 for @bytes, 1 for @lat
//     for (const VarValue& value : line.Values(var)) use(value.key, value.number);
//   }
//
// Plain values. The views a Variable and a VarValue hold point into the decoder's buffers or the
// decoded line, and are valid as long as the AnswerLine they came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrix::bpftrace {

// How a variable's value is read.
enum class VarKind {
  kNumber,        // a number
  kNumberMap,     // an object of numbers, one per key
  kHistogram,     // an array of buckets
  kHistogramMap,  // an object of bucket arrays, one per key
  kStats,         // stats(): an object {"count", "average", "total"}
  kStatsMap,      // an object of such objects, one per key
};

// Whether a variable of this kind is a keyed map: an object with one value per key.
constexpr bool IsKeyed(VarKind kind) {
  return kind == VarKind::kNumberMap || kind == VarKind::kHistogramMap ||
         kind == VarKind::kStatsMap;
}

// Whether each value of a variable of this kind is a histogram.
constexpr bool IsHistogram(VarKind kind) {
  return kind == VarKind::kHistogram || kind == VarKind::kHistogramMap;
}

// Whether each value of a variable of this kind is a count with a total.
constexpr bool IsStats(VarKind kind) {
  return kind == VarKind::kStats || kind == VarKind::kStatsMap;
}

// The kind of the same values with or without a key.
constexpr VarKind WithKey(VarKind kind, bool keyed) {
  if (IsHistogram(kind)) return keyed ? VarKind::kHistogramMap : VarKind::kHistogram;
  if (IsStats(kind)) return keyed ? VarKind::kStatsMap : VarKind::kStats;
  return keyed ? VarKind::kNumberMap : VarKind::kNumber;
}

// A variable the caller wants decoded: its name without bpftrace's "@", and how to read it.
struct WantedVar {
  std::string name;
  VarKind kind = VarKind::kNumber;
  // The kind was guessed from the script rather than given: the form bpftrace prints wins (a
  // "hist" line is a histogram, a "stats" line a count with a total, true and false are 1 and 0,
  // a time series its last complete interval), and a value of a form that cannot be served
  // makes the variable `unreadable` instead of being reported value by value.
  bool adapts = false;
};

// One histogram bucket.
struct HistBucket {
  double Min = 0;      // "min": lower bound
  double Max = 0;      // "max": upper bound
  uint64_t Count = 0;  // "count": values in the bucket, not cumulative
  // Which bounds were printed: lhist() prints its last bucket, of the values at or above its
  // range, with a "min" and no "max".
  bool HasMin = false;
  bool HasMax = false;

  // The bucket of the values beyond every bound: only the total counts them.
  bool Overflow() const { return HasMin && !HasMax; }
};

// One value of a variable: a number or a histogram, with its key when the variable is keyed.
struct VarValue {
  std::string_view key;       // keyed kinds: the key, unescaped; empty otherwise
  double number = 0;          // numbers: the value; stats: the total
  uint64_t count = 0;         // stats: how many values the total sums
  uint32_t bucketsBegin = 0;  // histograms: their buckets, read through AnswerLine::Buckets
  uint32_t bucketsCount = 0;
};

// One wanted variable met in a line. A value that does not decode is reported on the plain line
// logger and left out, so a variable may have no values at all: it was still met.
struct Variable {
  uint32_t index = 0;               // its position in the caller's list of wanted variables
  VarKind kind = VarKind::kNumber;  // how its values were read (for a WantedVar that adapts, as
                                    // the line's form said)
  std::string_view name;            // without "@", as the caller wrote it
  std::string_view member;          // the data member's name as printed, unescaped ("@name")
  // Its text held bytes that are not valid UTF-8, replaced by U+FFFD, or keys that could not be
  // read at all, left out.
  bool repaired = false;
  size_t valuesBegin = 0;  // its values: read through AnswerLine::Values
  size_t valuesEnd = 0;
  // A variable that adapts, printed in a form that cannot be served (text, a record, a tuple):
  // it has no values, and `form` says what it was.
  bool unreadable = false;
  std::string_view form;
  // Set by DumpReader: the variable was met before in the same dump, and these values replace
  // the ones given then.
  bool again = false;
};

}  // namespace kestrix::bpftrace
