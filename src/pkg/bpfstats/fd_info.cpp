/*
 * Scans fdinfo text line by line and takes the decimal ids after two known keys.
 */
#include "pkg/bpfstats/fd_info.hpp"

#include <charconv>

namespace kestrix::bpfstats {
namespace {

constexpr std::string_view kProgramIdKey = "prog_id:";
constexpr std::string_view kMapIdKey = "map_id:";

// The number after `key` on `line`, past the tab the kernel puts there; 0 when it is not one.
uint32_t IdAfter(std::string_view line, std::string_view key) {
  std::string_view value = line.substr(key.size());
  size_t begin = value.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return 0;
  value.remove_prefix(begin);
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
  // The whole rest of the line must be digits: "12x" stops early and 4294967296 overflows
  // uint32_t, so both give 0.
  if (ec != std::errc() || end != value.data() + value.size()) return 0;
  return id;
}

}  // namespace

FdObjects ParseFdInfo(std::string_view text) {
  FdObjects out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.starts_with(kProgramIdKey)) out.programId = IdAfter(line, kProgramIdKey);
    if (line.starts_with(kMapIdKey)) out.mapId = IdAfter(line, kMapIdKey);
    // Steps past the newline; after a last line without one, this is text.size() + 1, which also
    // ends the loop.
    at = end + 1;
  }
  return out;
}

}  // namespace kestrix::bpfstats
