// A script's ceiling on what its probes cost: the share of one CPU its BPF programs may take,
// written in the configuration file as a percentage (`max_cpu: 2%`, `max_cpu: 0.5%`).
//
//   errors::Result<config::CpuCeiling> ceiling = config::ParseCpuCeiling("2%", 8);
//   if (!ceiling.ok()) ...;   // "expected a share of one CPU such as 2% or 0.5%, not \"2\""
//   ceiling.value().share;    // 0.02
//
// Pure functions over values; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.hpp"

namespace kestrix::config {

struct CpuCeiling {
  double share = 0;       // of one CPU: 0.02 for 2%
  std::string written{};  // as the file writes it, for messages: "2%"

  bool operator==(const CpuCeiling&) const = default;
};

// Reads a decimal number of percent followed by "%": above 0 and at most 100% for each of the
// host's `cpus`, since the probes cannot take more than every CPU. Fails with the reason, without
// the key's name.
errors::Result<CpuCeiling> ParseCpuCeiling(std::string_view text, unsigned cpus);

// The CPUs of this host, for the ceiling's upper bound; at least 1.
unsigned HostCpus();

}  // namespace kestrix::config
