// kestrix's own probe, through which it asks bpftrace for the variables it serves: a probe on a
// system call that nothing else here makes (getpgid), filtered in the kernel to the exporter's
// own process, that prints a begin mark, each served variable, and an end mark. A collection
// makes that call and reads to the end mark: no signal, nothing printed that nobody serves (a
// script's per-event state is never printed), and no race with a script that deletes from a map
// while bpftrace prints it, which bpftrace 0.17 to 0.21 give a whole signalled dump up at.
//
//   std::optional<std::string> code = DumpProbeCode(::getpid(), {"lat", ""}, marks);
//   if (code) text += *code;      // none without the tracepoint: read on SIGUSR1 instead
//   ...
//   AskForDump();                 // the probe prints the dump
//
// The probe costs a tracepoint on one rarely used system call: each getpgid on the host runs a
// filter that compares a pid. Where it cannot fire (no such tracepoint; kestrix in a pid
// namespace of its own, whose pid bpftrace does not see; a stand-in for bpftrace that sees no
// system calls), the exporter finds out at start and asks by SIGUSR1.
//
// Safe from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/bpftrace/dump_marks.hpp"

namespace kestrix::bpftrace {

// Whether this machine shows the tracepoint the probe attaches to, where bpftrace looks for it.
bool DumpProbeTracepointExists();

// Why the probe cannot be relied on, told in advance: the tracepoint is missing, or the process
// runs in a pid namespace other than the initial one, where bpftrace's `pid` differs between its
// versions (0.17: the initial namespace's; 0.23: a thread's own). None when it may; whether it
// fires is seen once bpftrace runs.
std::optional<std::string> WhyNoDumpProbe();

// The probe's code for the prepared script: when process `pid` calls AskForDump, it printf()s
// marks.beginMarker, print()s each of `printed` (names without "@"; empty for the anonymous map),
// and printf()s marks.endMarker.
std::string DumpProbeCode(pid_t pid, const std::vector<std::string>& printed,
                          const DumpMarks& marks);

// Makes the system call the probe traces.
void AskForDump();

}  // namespace kestrix::bpftrace
