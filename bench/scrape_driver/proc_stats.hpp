// What /proc tells about another process: the CPU time it has used (all its threads, ended
// ones included) and its resident memory, now and at its peak.
//
//   double before = CpuSeconds(pid);
//   ...;
//   double used = CpuSeconds(pid) - before;   // in steps of one clock tick (usually 10 ms)
//
// Pure readers; safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace kestrix::bench {

// User plus system CPU time of the process in seconds; negative when it cannot be read.
double CpuSeconds(pid_t pid);

// Minor page faults of the process so far (all its threads, ended ones included); negative when
// it cannot be read.
double MinorFaults(pid_t pid);

// The resolution of CpuSeconds: one clock tick, in seconds.
double CpuTick();

// Resident memory in bytes: now (VmRSS) and the peak so far (VmHWM); 0 when unknown.
size_t ResidentBytes(pid_t pid);
size_t PeakResidentBytes(pid_t pid);

// Starts the peak (VmHWM) afresh from the resident memory now, so that the next peak read is
// that of what follows; false when the kernel does not allow it (then peaks are since the start).
bool ResetPeakResident(pid_t pid);

// A line about the machine: CPU model, cores, kernel, memory.
std::string MachineSummary();

// The load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
std::string LoadAverage();

}  // namespace kestrix::bench
