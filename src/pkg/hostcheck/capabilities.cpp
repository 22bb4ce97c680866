/*
 * Picks single lines out of the text of a process status file, parses their numbers, and
 * translates capability bits to names. Both Parse functions go through StatusField and
 * ParseNumber, so a missing line and a malformed number give the same empty result. The naming
 * side works on the resulting mask alone and needs no status text.
 */
#include "pkg/hostcheck/capabilities.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

namespace kestrix::hostcheck {
namespace {

// capabilities(7), by number, up to the newest the kernel has (Linux 5.9's
// CAP_CHECKPOINT_RESTORE).
constexpr std::array<std::string_view, 41> kNames = {
    "CAP_CHOWN",
    "CAP_DAC_OVERRIDE",
    "CAP_DAC_READ_SEARCH",
    "CAP_FOWNER",
    "CAP_FSETID",
    "CAP_KILL",
    "CAP_SETGID",
    "CAP_SETUID",
    "CAP_SETPCAP",
    "CAP_LINUX_IMMUTABLE",
    "CAP_NET_BIND_SERVICE",
    "CAP_NET_BROADCAST",
    "CAP_NET_ADMIN",
    "CAP_NET_RAW",
    "CAP_IPC_LOCK",
    "CAP_IPC_OWNER",
    "CAP_SYS_MODULE",
    "CAP_SYS_RAWIO",
    "CAP_SYS_CHROOT",
    "CAP_SYS_PTRACE",
    "CAP_SYS_PACCT",
    "CAP_SYS_ADMIN",
    "CAP_SYS_BOOT",
    "CAP_SYS_NICE",
    "CAP_SYS_RESOURCE",
    "CAP_SYS_TIME",
    "CAP_SYS_TTY_CONFIG",
    "CAP_MKNOD",
    "CAP_LEASE",
    "CAP_AUDIT_WRITE",
    "CAP_AUDIT_CONTROL",
    "CAP_SETFCAP",
    "CAP_MAC_OVERRIDE",
    "CAP_MAC_ADMIN",
    "CAP_SYSLOG",
    "CAP_WAKE_ALARM",
    "CAP_BLOCK_SUSPEND",
    "CAP_AUDIT_READ",
    "CAP_PERFMON",
    "CAP_BPF",
    "CAP_CHECKPOINT_RESTORE",
};

// Wider than the name table: bits 41 to 63 are still examined and get numbered names such as
// "CAP_41".
constexpr int kMaskBits = 64;

// The value of the line of /proc/<pid>/status that starts with `key` (such as "CapEff:"),
// without the blanks around it.
std::optional<std::string_view> StatusField(std::string_view status, std::string_view key) {
  while (!status.empty()) {
    const size_t newline = status.find('\n');
    std::string_view line = status.substr(0, newline);
    // A last line without a newline consumes the rest; npos + 1 would wrap to 0 and the loop would
    // never end.
    status.remove_prefix(newline == std::string_view::npos ? status.size() : newline + 1);
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    const size_t first = line.find_first_not_of(" \t");
    // The key is there but has no value; ParseNumber rejects the empty text.
    if (first == std::string_view::npos) return std::string_view();
    line.remove_prefix(first);
    return line.substr(0, line.find_last_not_of(" \t") + 1);
  }
  return std::nullopt;
}

std::optional<uint64_t> ParseNumber(std::string_view text, int base) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
  // The whole text must be digits of the base: "0x1f" stops at the x and is rejected, as is a
  // number over 64 bits.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<uint64_t> ParseEffectiveCapabilities(std::string_view status) {
  std::optional<std::string_view> field = StatusField(status, "CapEff:");
  if (!field) return std::nullopt;
  return ParseNumber(*field, 16);
}

std::optional<uint64_t> ParseEffectiveUid(std::string_view status) {
  std::optional<std::string_view> field = StatusField(status, "Uid:");
  if (!field) return std::nullopt;
  // Real, effective, saved and file-system ids, separated by tabs.
  std::string_view ids = *field;
  const size_t gap = ids.find_first_of(" \t");
  // A single id has no effective one after it, so it is not used in its place.
  if (gap == std::string_view::npos) return std::nullopt;
  ids.remove_prefix(gap);
  ids.remove_prefix(std::min(ids.size(), ids.find_first_not_of(" \t")));
  // From "1000\t0\t0\t0" this reads the second field, 0, which means root.
  return ParseNumber(ids.substr(0, ids.find_first_of(" \t")), 10);
}

bool HasCapability(uint64_t mask, int capability) {
  // The range check must come first, since shifting by a negative amount or by 64 is undefined.
  // For mask 0x1000000 and capability 24 the shift leaves 1.
  return capability >= 0 && capability < kMaskBits && (mask >> capability & 1) != 0;
}

std::string CapabilityName(int capability) {
  if (capability >= 0 && static_cast<size_t>(capability) < kNames.size()) {
    return std::string(kNames[static_cast<size_t>(capability)]);
  }
  return fmt::format("CAP_{}", capability);
}

std::vector<std::string> CapabilityNames(uint64_t mask) {
  std::vector<std::string> names;
  // Mask 0x8000000000 has only bit 39 set and gives {"CAP_BPF"}.
  for (int bit = 0; bit < kMaskBits; ++bit) {
    if (HasCapability(mask, bit)) names.push_back(CapabilityName(bit));
  }
  return names;
}

}  // namespace kestrix::hostcheck
