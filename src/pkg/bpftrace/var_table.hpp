// The table that tells, for a data member of a "map" or "hist" line, whether it is a variable the
// caller wants (and how to read it), the terminator of a dump, or neither. The one-pass and the
// general decoding of a line both choose through it, so that they choose alike. Package-internal.
//
//   const WantedVar wanted[] = {{"bytes", VarKind::kNumberMap}};
//   VarTable table(wanted, "zz_end");
//   bool terminator = false;
//   const VarTable::Entry* e = table.Find("@bytes", terminator);   // index 0, kNumberMap
//   table.Find("@zz_end", terminator);                            // nullptr, terminator true
//
// Built once, then only read: safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/bpftrace/variables.hpp"

namespace kestrix::bpftrace {

class VarTable {
 public:
  struct Entry {
    uint32_t index = 0;  // the position in the caller's list
    VarKind kind = VarKind::kNumber;
    std::string_view name;  // without "@"; points into the table
    bool adapts = false;    // WantedVar::adapts
  };

  // `lastScalar`: the name (without "@") of the scalar whose member ends a dump; empty for none.
  // Of a name wanted twice, the later entry counts.
  VarTable(std::span<const WantedVar> wanted, std::string_view lastScalar);

  // What the data member `member` is. Its first byte is bpftrace's prefix ("@") and is dropped
  // before the name is looked up; an empty member is nothing. The member "@" + lastScalar is the
  // terminator (`terminator` set, nullptr returned), even when its name is also wanted.
  const Entry* Find(std::string_view member, bool& terminator) const {
    terminator = !terminator_.empty() && member == terminator_;
    if (terminator || member.empty()) return nullptr;
    auto it = byName_.find(member.substr(1));
    return it == byName_.end() ? nullptr : &it->second;
  }

 private:
  // Lets the table be searched with a string_view, without building a string per lookup.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };

  std::unordered_map<std::string, Entry, NameHash, std::equal_to<>> byName_;
  std::string terminator_;  // "@" + lastScalar; empty for none
};

}  // namespace kestrix::bpftrace
