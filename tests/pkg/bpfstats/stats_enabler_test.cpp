// Enabling the kernel's run-time statistics: granted to root, refused with its reason to a
// process without CAP_SYS_ADMIN. That the kernel then counts is shown by the runs of a real
// bpftrace's program (process_bpf_test.cpp).
#include "pkg/bpfstats/stats_enabler.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "pkg/sys/fd.hpp"

namespace kestrix::bpfstats {
namespace {

// The user id of "nobody", whom the kernel grants no capability.
constexpr uid_t kNobody = 65534;
constexpr size_t kMessageBytes = 512;

TEST(StatsEnabler, EnablesForRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "enabling BPF statistics takes root";
  errors::Result<std::unique_ptr<StatsEnabler>> first = StatsEnabler::Enable();
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The kernel counts its holders: the exporter's does not stand in another's way.
  errors::Result<std::unique_ptr<StatsEnabler>> second = StatsEnabler::Enable();
  ASSERT_TRUE(second.ok()) << second.error().message();
}

TEST(StatsEnabler, SaysWhyTheKernelRefuses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without capabilities";
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  sys::UniqueFd readEnd(ends[0]);
  sys::UniqueFd writeEnd(ends[1]);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setuid(kNobody) != 0) ::_exit(1);
    errors::Result<std::unique_ptr<StatsEnabler>> refused = StatsEnabler::Enable();
    std::string message = refused.ok() ? "granted" : refused.error().message();
    ssize_t written = ::write(writeEnd.get(), message.data(), message.size());
    ::_exit(written == static_cast<ssize_t>(message.size()) ? 0 : 1);
  }
  writeEnd.reset();
  std::string message(kMessageBytes, '\0');
  ssize_t n = ::read(readEnd.get(), message.data(), message.size());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not drop root";
  message.resize(n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_EQ(message,
            "enable BPF run-time statistics: Operation not permitted (it takes CAP_SYS_ADMIN)");
}

}  // namespace
}  // namespace kestrix::bpfstats
