// The wake probe: bpftrace looks at a signal only when its poll of the probes' output returns,
// which it does every 100 ms or as soon as a probe prints. The copy of the script the exporter
// runs gets a probe of its own that prints one line when the exporter makes a system call that
// nothing else here makes (getpgid), filtered in the kernel to the exporter's own process; the
// exporter makes that call right after each SIGUSR1, so that the dump starts at once instead of
// up to 100 ms later. Its line is never an answer (DumpMarks::wakeMarker).
//
//   if (std::optional<std::string> code = WakeProbeCode(::getpid(), marker)) text += *code;
//   process.SendSigusr1();
//   Wake();
//
// The probe costs a tracepoint on one rarely used system call: each getpgid on the host runs a
// filter that compares a pid, and the exporter's own call prints a line. Without the tracepoint
// (tracefs not mounted where bpftrace looks for it, a kernel without system-call tracepoints),
// there is no probe and dumps start at bpftrace's next poll, as before.
//
// Safe from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace kestrix::bpftrace {

// The probe's code for the prepared script, printing `marker` (its line feed included) when
// process `pid` calls Wake; none when the tracepoint does not exist on this machine.
std::optional<std::string> WakeProbeCode(pid_t pid, const std::string& marker);

// Makes the system call the wake probe traces.
void Wake();

}  // namespace kestrix::bpftrace
