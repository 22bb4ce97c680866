/*
 * Asks the kernel for a BPF_ENABLE_STATS descriptor and hands it to a heap-allocated owner, or
 * turns the errno of a refusal into an error with a hint.
 */
#include "pkg/bpfstats/stats_enabler.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "pkg/bpfstats/bpf_syscall.hpp"

namespace kestrix::bpfstats {
namespace {

// What each refusal of BPF_ENABLE_STATS means here, for the operator who reads it.
std::string_view RefusalReason(int err) {
  switch (err) {
    case EPERM:
    case EACCES:
      return " (it takes CAP_SYS_ADMIN)";
    case EINVAL:
      return " (the kernel knows no BPF_ENABLE_STATS: it came with Linux 5.8)";
    case ENOSYS:
      return " (the kernel has no bpf system call)";
    case EBUSY:
      return " (the kernel holds too many such descriptors already)";
    default:
      return "";
  }
}

}  // namespace

errors::Result<std::unique_ptr<StatsEnabler>> StatsEnabler::Enable() {
  bpf_attr attr{};
  attr.enable_stats.type = BPF_STATS_RUN_TIME;
  sys::UniqueFd fd(Bpf(BPF_ENABLE_STATS, attr));
  if (!fd) {
    // Copied at once: later calls may overwrite errno, and both parts of the message must describe
    // the same failure.
    int err = errno;
    return errors::Errorf("enable BPF run-time statistics: {}{}", std::strerror(err),
                          RefusalReason(err));
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<StatsEnabler>(new StatsEnabler(std::move(fd)));
}

}  // namespace kestrix::bpfstats
