/*
 * Indexes the wanted names by string, for lookups that only read.
 */
#include "pkg/bpftrace/var_table.hpp"

namespace kestrix::bpftrace {

VarTable::VarTable(std::span<const WantedVar> wanted, std::string_view lastScalar) {
  for (size_t i = 0; i < wanted.size(); ++i) {
    auto it = byName_.insert_or_assign(wanted[i].name, Entry{}).first;
    // Filled after insertion so that the name views the map's own key, which rehashing doesn't
    // move.
    it->second = Entry{static_cast<uint32_t>(i), wanted[i].kind, it->first, wanted[i].adapts};
  }
  if (!lastScalar.empty()) terminator_ = "@" + std::string(lastScalar);
}

}  // namespace kestrix::bpftrace
