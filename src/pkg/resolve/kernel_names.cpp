#include "pkg/resolve/kernel_names.hpp"

#include <fmt/format.h>
#include <seccomp.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrix::resolve {
namespace {

// The kernel's error codes above glibc's range (include/linux/errno.h): system calls turn them
// into others before they return, but kprobes and syscall-exit tracepoints see them as they are.
struct KernelErrno {
  int number;
  std::string_view name;
};
constexpr KernelErrno kKernelErrnos[] = {
    {512, "ERESTARTSYS"},
    {513, "ERESTARTNOINTR"},
    {514, "ERESTARTNOHAND"},
    {515, "ENOIOCTLCMD"},
    {516, "ERESTART_RESTARTBLOCK"},
    {517, "EPROBE_DEFER"},
    {518, "EOPENSTALE"},
    {519, "ENOPARAM"},
    {521, "EBADHANDLE"},
    {522, "ENOTSYNC"},
    {523, "EBADCOOKIE"},
    {524, "ENOTSUPP"},
    {525, "ETOOSMALL"},
    {526, "ESERVERFAULT"},
    {527, "EBADTYPE"},
    {528, "EJUKEBOX"},
    {529, "EIOCBQUEUED"},
    {530, "ERECALLCONFLICT"},
    {531, "ENOGRACE"},
};

// The kernel's error numbers end here (MAX_ERRNO): a pointer or a return value within 4095 of
// the top of the range is an error, anything below is a value.
constexpr int64_t kMaxErrno = 4095;

// System call numbers asked of libseccomp when the table is made. Every architecture Debian
// builds for numbers its calls below this (mips64el's table, the highest, starts at 5000).
constexpr int kSyscallNumbers = 8192;

// Names of signals 1 to SIGRTMAX, by number; empty where a number has none.
std::vector<std::string> MakeSignalNames() {
  const int rtMin = SIGRTMIN;
  const int rtMax = SIGRTMAX;
  std::vector<std::string> names(rtMax + 1);
  for (int sig = 1; sig < rtMin; ++sig) {
    if (const char* abbrev = ::sigabbrev_np(sig)) names[sig] = fmt::format("SIG{}", abbrev);
  }
  names[rtMin] = "SIGRTMIN";
  for (int sig = rtMin + 1; sig < rtMax; ++sig)
    names[sig] = fmt::format("SIGRTMIN+{}", sig - rtMin);
  names[rtMax] = "SIGRTMAX";
  return names;
}

std::unordered_map<int64_t, std::string> MakeSyscallNames() {
  std::unordered_map<int64_t, std::string> names;
  for (int number = 0; number < kSyscallNumbers; ++number) {
    std::unique_ptr<char, decltype(&std::free)> name(
        ::seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, number), &std::free);
    if (name) names.emplace(number, name.get());
  }
  return names;
}

}  // namespace

std::optional<std::string_view> ErrnoName(int64_t value) {
  if (value >= 0 || value < -kMaxErrno) return std::nullopt;
  const int number = static_cast<int>(-value);
  if (const char* name = ::strerrorname_np(number)) return std::string_view(name);
  for (const KernelErrno& known : kKernelErrnos) {
    if (known.number == number) return known.name;
  }
  return std::nullopt;
}

std::optional<std::string_view> SignalName(int64_t value) {
  static const std::vector<std::string> names = MakeSignalNames();
  if (value <= 0 || value >= static_cast<int64_t>(names.size()) || names[value].empty()) {
    return std::nullopt;
  }
  return std::string_view(names[value]);
}

std::optional<std::string_view> SyscallName(int64_t value) {
  static const std::unordered_map<int64_t, std::string> names = MakeSyscallNames();
  auto it = names.find(value);
  if (it == names.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace kestrix::resolve
