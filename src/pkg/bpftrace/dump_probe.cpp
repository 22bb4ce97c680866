#include "pkg/bpftrace/dump_probe.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string_view>

namespace kestrix::bpftrace {
namespace {

// Where bpftrace looks for tracepoints: tracefs, or its older place under debugfs.
constexpr std::array<std::string_view, 2> kTracepoints = {
    "/sys/kernel/tracing/events/syscalls/sys_enter_getpgid",
    "/sys/kernel/debug/tracing/events/syscalls/sys_enter_getpgid"};

}  // namespace

bool DumpProbeTracepointExists() {
  std::error_code ec;
  for (std::string_view path : kTracepoints) {
    if (std::filesystem::exists(path, ec)) return true;
  }
  return false;
}

std::optional<std::string> WhyNoDumpProbe() {
  if (!DumpProbeTracepointExists()) {
    return "this machine has no syscalls:sys_enter_getpgid tracepoint (is tracefs mounted?)";
  }
  // bpftrace 0.17 gives `pid` in the initial namespace, and 0.23 gives a thread of a namespaced
  // process a pid of its own there: a probe filtered by kestrix's pid cannot be relied on. The
  // kernel's initial pid namespace has a fixed inode number (PROC_PID_INIT_INO).
  constexpr ino_t kInitialPidNamespace = 0xEFFFFFFCU;
  struct stat st {};
  if (::stat("/proc/self/ns/pid", &st) == 0 && st.st_ino != kInitialPidNamespace) {
    return "kestrix runs in a pid namespace of its own, where bpftrace's pid cannot be relied on";
  }
  return std::nullopt;
}

std::string DumpProbeCode(pid_t pid, const std::vector<std::string>& printed,
                          const DumpMarks& marks) {
  auto printfOf = [](std::string_view marker) {
    return fmt::format("  printf(\"{}\\n\");\n", marker.substr(0, marker.size() - 1));
  };
  std::string code = fmt::format(
      "\n// Added by kestrix: prints the variables it serves when it asks, between two lines that "
      "mark the dump.\ntracepoint:syscalls:sys_enter_getpgid /pid == {}/\n{{\n",
      pid);
  code += printfOf(marks.beginMarker);
  for (const std::string& name : printed) code += fmt::format("  print(@{});\n", name);
  code += printfOf(marks.endMarker);
  code += "}\n";
  return code;
}

void AskForDump() {
  // getpgid(0) asks for the exporter's own process group: harmless, and never made otherwise.
  (void)::syscall(SYS_getpgid, 0);
}

}  // namespace kestrix::bpftrace
