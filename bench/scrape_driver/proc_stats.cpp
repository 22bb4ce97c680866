/*
 * Reads a process's CPU time, page faults and memory, and a summary of the machine, from /proc and
 * sysconf. Each call reads afresh and keeps no state, so a caller measures an interval by
 * subtracting two readings. An unreadable stat file gives -1, an unreadable status file 0.
 */
#include "proc_stats.hpp"

#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrix::bench {

namespace {

constexpr size_t kKiB = 1024;
// Fields of /proc/PID/stat after the command: utime is the 14th field of the line, stime the
// 15th; counted from the field after ")" (the 3rd), they are the 12th and 13th.
constexpr int kUtimeField = 12;
// minflt is the 10th field of the line, so the 8th when counted from the state.
constexpr int kMinorFaultsField = 8;

// Reads to the end of the stream, as /proc files report a size of 0; a file that cannot be opened
// gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The fields of /proc/PID/stat after the command, counted from 1 at the state.
std::vector<std::string> StatFields(pid_t pid) {
  std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  std::vector<std::string> fields;
  // The last ")" ends the command, which may itself hold spaces and parentheses.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 2));
  fields.emplace_back();  // field 0 is the command
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

// A "Name:   123 kB" line of /proc/PID/status, in bytes.
size_t StatusBytes(pid_t pid, std::string_view name) {
  std::string status = ReadFile(fmt::format("/proc/{}/status", pid));
  size_t at = status.find(name);
  if (at == std::string::npos) return 0;
  size_t from = status.find_first_of("0123456789", at + name.size());
  if (from == std::string::npos) return 0;
  size_t kb = 0;
  std::from_chars(status.data() + from, status.data() + status.size(), kb);
  // The kernel's kB here are 1024 bytes: "VmRSS: 200 kB" gives 204800.
  return kb * kKiB;
}

}  // namespace

double CpuTick() { return 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)); }

double CpuSeconds(pid_t pid) {
  std::vector<std::string> fields = StatFields(pid);
  // Both utime and stime must be there, so at least 14 entries with the placeholder.
  if (fields.size() <= kUtimeField + 1) return -1;
  return static_cast<double>(std::stoull(fields[kUtimeField]) +
                             std::stoull(fields[kUtimeField + 1])) *
         CpuTick();
}

double MinorFaults(pid_t pid) {
  std::vector<std::string> fields = StatFields(pid);
  if (fields.size() <= kMinorFaultsField) return -1;
  return static_cast<double>(std::stoull(fields[kMinorFaultsField]));
}

size_t ResidentBytes(pid_t pid) { return StatusBytes(pid, "VmRSS:"); }
size_t PeakResidentBytes(pid_t pid) { return StatusBytes(pid, "VmHWM:"); }

bool ResetPeakResident(pid_t pid) {
  // "5" resets the peak resident set size (proc(5), clear_refs).
  std::ofstream out(fmt::format("/proc/{}/clear_refs", pid));
  out << "5";
  // Closing flushes the buffered "5", so a write the kernel refuses shows in the stream's state
  // before it is tested.
  out.close();
  return static_cast<bool>(out);
}

std::string MachineSummary() {
  std::string cpuinfo = ReadFile("/proc/cpuinfo");
  std::string model = "unknown CPU";
  size_t at = cpuinfo.find("model name");
  if (at != std::string::npos) {
    size_t colon = cpuinfo.find(':', at);
    size_t end = cpuinfo.find('\n', at);
    if (colon != std::string::npos && end != std::string::npos) {
      // Skips the colon and the space after it, and stops before the newline.
      model = cpuinfo.substr(colon + 2, end - colon - 2);
    }
  }
  utsname u{};
  ::uname(&u);
  double memGiB = static_cast<double>(::sysconf(_SC_PHYS_PAGES)) *
                  static_cast<double>(::sysconf(_SC_PAGESIZE)) / (kKiB * kKiB * kKiB);
  return fmt::format("{}, {} cores, Linux {}, {:.0f} GiB", model,
                     std::thread::hardware_concurrency(), u.release, memGiB);
}

std::string LoadAverage() {
  std::string load = ReadFile("/proc/loadavg");
  size_t third = 0;
  for (int spaces = 0; third < load.size() && spaces < 3; ++third) {
    if (load[third] == ' ') ++spaces;
  }
  // The loop stops one past the third space, so one less drops that space: "0.52 0.58 0.59 1/467
  // 9" stops at 15 and keeps 14 characters, the three averages. An empty file stays empty.
  return load.substr(0, third > 0 ? third - 1 : 0);
}

}  // namespace kestrix::bench
