// A look at the host for what bpftrace needs to run: tracefs, BTF, kprobes and uprobes, the
// kernel's lockdown, the sysctls that limit perf events and BPF, the capabilities held, whether
// the bpftrace version runs without root, and the limit of locked memory. Each finding is one
// line that says what was seen and what it means for kestrix's scripts.
//
//   std::vector<Finding> found = Check({.bpftrace = BpftraceVersion{0, 17, "0.17.0"}});
//   for (const Finding& f : found) fmt::print("{}\n", f.Line());
//   // "tracefs: mounted at /sys/kernel/tracing"
//   // "kprobes: not available: ..."
//
// It only reads files (under Options::root, "/" for the running system, a fixture tree in a
// test); a file that cannot be read makes its finding "unknown", never a failure of the check.
// Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrix::hostcheck {

// What a finding says of the host.
enum class Status {
  kOk,       // as bpftrace needs it
  kWarning,  // may matter to some scripts, or could not be told
  kProblem,  // something bpftrace, or scripts of some kind, cannot do here
};

struct Finding {
  Status status = Status::kOk;
  std::string name;  // what was looked at: "tracefs", "kprobes", "capabilities", ...
  std::string text;  // what was seen and what it means
  // A problem that keeps bpftrace from running at all (tracefs not mounted, no capability to
  // load BPF programs), where a problem otherwise only concerns some scripts.
  bool blocking = false;

  // "<name>: <text>".
  std::string Line() const;
};

// The version of the bpftrace that kestrix runs, as it answered `bpftrace --version`.
struct BpftraceVersion {
  int major = 0;
  int minor = 0;
  std::string text;  // "0.17.0"
};

struct Options {
  // Where the host's file system is: every file is read under it.
  std::string root = "/";
  // None when bpftrace's version is not known; its finding then says so.
  std::optional<BpftraceVersion> bpftrace;
};

// The findings, in a fixed order: tracefs, BTF, kprobes, uprobes, lockdown, capabilities,
// kernel.perf_event_paranoid, kernel.unprivileged_bpf_disabled, bpftrace's user,
// RLIMIT_MEMLOCK.
std::vector<Finding> Check(const Options& options);

}  // namespace kestrix::hostcheck
