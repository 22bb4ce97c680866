// The names of the kernel's fixed numbers: error numbers, signals and system calls, as a
// bpftrace script keys its maps by them (`@[retval]`, `@[args.sig]`, `@[args.id]`).
//
//   resolve::ErrnoName(-2);     // "ENOENT": kernel functions and system calls return -errno
//   resolve::ErrnoName(2);      // none: a positive return value is no error (a descriptor, a
//   count) resolve::SignalName(9);     // "SIGKILL" resolve::SignalName(37);    // "SIGRTMIN+3"
//   resolve::SyscallName(257);  // "openat" on x86_64
//   resolve::ErrnoName(0);      // none: the caller keeps the number ("0")
//
// Each name is read from a table made once, at the first call, and lives as long as the
// program: the views stay valid and a lookup allocates nothing. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrix::resolve {

// The symbolic name of the error that the return value `value` reports, as kernel functions,
// system calls and their tracepoints return -errno on failure: glibc's names (strerrorname_np),
// and the kernel's own codes that never reach user space but that kernel probes see
// ("ERESTARTSYS", -512). None for 0 and positive values, which is what a call returns when it
// succeeds (a descriptor, a count of bytes): naming them too would serve a successful open that
// returned descriptor 2 as ENOENT. None below -4095, the kernel's lowest error.
std::optional<std::string_view> ErrnoName(int64_t value);

// The name of signal `value` ("SIGTERM"); the real-time signals counted from glibc's SIGRTMIN
// ("SIGRTMIN", "SIGRTMIN+3", ..., "SIGRTMAX"). None for 0, negative numbers, numbers past
// SIGRTMAX, and the two real-time signals glibc keeps for itself below SIGRTMIN.
std::optional<std::string_view> SignalName(int64_t value);

// The name of system call `value` on the architecture the program runs on, from libseccomp's
// tables. None for negative numbers and numbers libseccomp does not know (a system call newer
// than the installed libseccomp keeps its number).
std::optional<std::string_view> SyscallName(int64_t value);

}  // namespace kestrix::resolve
