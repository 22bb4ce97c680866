// Names of error numbers, signals and system calls, and the numbers that have none.
#include "pkg/resolve/kernel_names.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace kestrix::resolve {
namespace {

constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kPastInt = int64_t{std::numeric_limits<int>::max()} + 1;

struct NameCase {
  int64_t value;
  std::optional<std::string_view> name;
};

TEST(ErrnoName, NamesTheErrorsOfFailedReturnValuesOnly) {
  const NameCase cases[] = {
      {-2, "ENOENT"},
      {-11, "EAGAIN"},  // EWOULDBLOCK too: the first name wins
      {-13, "EACCES"},
      {-133, "EHWPOISON"},
      {-512, "ERESTARTSYS"},  // the kernel's own, as a syscall-exit tracepoint sees it
      {-524, "ENOTSUPP"},
      {-531, "ENOGRACE"},
      {0, std::nullopt},  // success
      // What a call returns when it succeeds: descriptor 2 is no ENOENT.
      {2, std::nullopt},
      {13, std::nullopt},
      {-134, std::nullopt},
      {-520, std::nullopt},  // a gap in the kernel's own codes
      {-532, std::nullopt},
      {-4095, std::nullopt},  // in the kernel's range, and named by nobody
      {-4096, std::nullopt},
      {kPastInt, std::nullopt},
      {-kPastInt, std::nullopt},
      {kInt64Min, std::nullopt},
      {kInt64Max, std::nullopt},
  };
  for (const NameCase& c : cases) EXPECT_EQ(ErrnoName(c.value), c.name) << c.value;
}

TEST(SignalName, NamesStandardAndRealTimeSignals) {
  // Real-time numbers depend on glibc's SIGRTMIN: the expected names are built, so held as text.
  const struct {
    int64_t value;
    std::optional<std::string> name;
  } cases[] = {
      {1, "SIGHUP"},
      {6, "SIGABRT"},
      {9, "SIGKILL"},
      {15, "SIGTERM"},
      {17, "SIGCHLD"},
      {31, "SIGSYS"},
      {SIGRTMIN, "SIGRTMIN"},
      {SIGRTMIN + 3, "SIGRTMIN+3"},
      {SIGRTMAX - 1, "SIGRTMIN+" + std::to_string(SIGRTMAX - 1 - SIGRTMIN)},
      {SIGRTMAX, "SIGRTMAX"},
      {0, std::nullopt},  // kill(pid, 0) only checks the process is there
      {-9, std::nullopt},
      {SIGRTMIN - 1, std::nullopt},  // kept by glibc for its threads
      {SIGRTMAX + 1, std::nullopt},
      {kInt64Max, std::nullopt},
      {kInt64Min, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> name = SignalName(c.value);
    EXPECT_EQ(name ? std::optional<std::string>(*name) : std::nullopt, c.name) << c.value;
  }
}

TEST(SyscallName, NamesTheNativeArchitecturesCalls) {
#if defined(__x86_64__)
  const NameCase cases[] = {
      {0, "read"},
      {2, "open"},
      {59, "execve"},
      {257, "openat"},
      {231, "exit_group"},
      {435, "clone3"},
      {-1, std::nullopt},
      {0x40000000 + 257, std::nullopt},  // x32's openat: another architecture's table
      {100000, std::nullopt},
      {kInt64Max, std::nullopt},
  };
#elif defined(__aarch64__)
  const NameCase cases[] = {
      {63, "read"},           {56, "openat"},
      {221, "execve"},        {94, "exit_group"},
      {435, "clone3"},        {-1, std::nullopt},
      {2, std::nullopt},  // no open(2) on arm64
      {100000, std::nullopt}, {kInt64Max, std::nullopt},
  };
#else
  GTEST_SKIP() << "no table of this architecture's system call numbers here";
  const NameCase cases[] = {{-1, std::nullopt}};
#endif
  for (const NameCase& c : cases) EXPECT_EQ(SyscallName(c.value), c.name) << c.value;
}

}  // namespace
}  // namespace kestrix::resolve
