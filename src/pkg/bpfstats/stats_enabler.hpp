// `StatsEnabler`: keeps the kernel counting how often BPF programs run and for how long.
//
// The kernel fills a program's run_cnt and run_time_ns only while someone holds a
// BPF_ENABLE_STATS descriptor (or kernel.bpf_stats_enabled is set), since timing every run costs
// every run a little. The exporter enables them once at start-up and holds the owner for its
// lifetime; the counts start from then.
//
//   auto stats = bpfstats::StatsEnabler::Enable();   // a Result<std::unique_ptr<StatsEnabler>>
//   if (!stats.ok()) ...;   // "enable BPF run-time statistics: Operation not permitted (it
//                           // takes CAP_SYS_ADMIN)"
//
// An owner of a descriptor: neither copied nor moved. Enable is safe from any thread.
#pragma once

#include <memory>
#include <utility>

#include "pkg/errors/error.hpp"
#include "pkg/sys/fd.hpp"

namespace kestrix::bpfstats {

class StatsEnabler {
 public:
  // Asks the kernel for the descriptor. Fails, saying why, where the kernel refuses: without
  // CAP_SYS_ADMIN, on a kernel older than 5.8 (which knows no BPF_ENABLE_STATS) or without the
  // bpf system call.
  static errors::Result<std::unique_ptr<StatsEnabler>> Enable();

  StatsEnabler(const StatsEnabler&) = delete;
  StatsEnabler& operator=(const StatsEnabler&) = delete;
  StatsEnabler(StatsEnabler&&) = delete;
  StatsEnabler& operator=(StatsEnabler&&) = delete;
  ~StatsEnabler() = default;  // closing the descriptor lets the kernel stop counting

 private:
  explicit StatsEnabler(sys::UniqueFd fd) : fd_(std::move(fd)) {}

  sys::UniqueFd fd_;
};

}  // namespace kestrix::bpfstats
