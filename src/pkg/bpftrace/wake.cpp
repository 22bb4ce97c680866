#include "pkg/bpftrace/wake.hpp"

#include <fmt/format.h>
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

std::optional<std::string> WakeProbeCode(pid_t pid, const std::string& marker) {
  bool found = false;
  std::error_code ec;
  for (std::string_view path : kTracepoints) found = found || std::filesystem::exists(path, ec);
  if (!found) return std::nullopt;
  return fmt::format(
      "\n// Added by kestrix: a line when the exporter asks for a dump, so that bpftrace looks at "
      "its signal at once.\ntracepoint:syscalls:sys_enter_getpgid /pid == {}/ {{ "
      "printf(\"{}\\n\"); "
      "}}\n",
      pid, std::string_view(marker).substr(0, marker.size() - 1));
}

void Wake() {
  // getpgid(0) asks for the exporter's own process group: harmless, and never made otherwise.
  (void)::syscall(SYS_getpgid, 0);
}

}  // namespace kestrix::bpftrace
