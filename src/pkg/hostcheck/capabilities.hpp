// The capabilities of a process as the kernel numbers them: the effective set of
// /proc/<pid>/status read, and its bits named as capabilities(7) names them.
//
//   std::optional<uint64_t> eff = ParseEffectiveCapabilities(statusText);  // CapEff's mask
//   if (eff && HasCapability(*eff, kCapBpf)) ...;
//   CapabilityNames(0x1000000) == {"CAP_SYS_RESOURCE"}
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::hostcheck {

// The bits that decide whether bpftrace can run.
inline constexpr int kCapSysAdmin = 21;
inline constexpr int kCapSysResource = 24;
inline constexpr int kCapPerfmon = 38;
inline constexpr int kCapBpf = 39;

// The mask of the "CapEff:" line (hexadecimal); none without one, or with one that is not a
// 64-bit hexadecimal number.
std::optional<uint64_t> ParseEffectiveCapabilities(std::string_view status);

// The effective user id: the second field of the "Uid:" line; none without a readable one.
std::optional<uint64_t> ParseEffectiveUid(std::string_view status);

bool HasCapability(uint64_t mask, int capability);

// The name of capability `capability` ("CAP_BPF"); a bit this list does not know yet is
// "CAP_<number>".
std::string CapabilityName(int capability);

// The names of the bits set in `mask`, from the lowest.
std::vector<std::string> CapabilityNames(uint64_t mask);

}  // namespace kestrix::hostcheck
