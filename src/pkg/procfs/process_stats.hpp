// A process's resource figures as the Prometheus client libraries serve them (CPU time, memory,
// descriptors, start time, threads), read from the proc file system: /proc/<pid>/stat, its
// `limits` and `fd` folder, and the boot time from /proc/stat.
//
//   procfs::ProcessReader self;                        // this process, under /proc
//   errors::Result<procfs::ProcessStats> stats = self.Read();
//   if (!stats.ok()) ...;   // "open /proc/self/stat: No such file or directory"
//   stats.value().residentBytes;
//
// The parsers are pure functions, safe from any thread. A ProcessReader reads into one buffer it
// reuses, so that a scrape does not allocate for it: one reader is for one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/error.hpp"

namespace kestrix::procfs {

struct ProcessStats {
  double cpuSeconds = 0;        // user and system CPU time
  uint64_t residentBytes = 0;   // resident set size
  uint64_t virtualBytes = 0;    // virtual memory size
  uint64_t openFds = 0;         // entries of the fd folder
  double maxFds = 0;            // the soft limit of open files; +Inf when unlimited
  double startTimeSeconds = 0;  // since the Unix epoch
  uint64_t threads = 0;
};

// The fields of /proc/<pid>/stat the figures are made of, in the kernel's units.
struct StatFields {
  uint64_t userTicks = 0;
  uint64_t systemTicks = 0;
  uint64_t threads = 0;
  uint64_t startTicks = 0;  // since boot
  uint64_t virtualBytes = 0;
  uint64_t residentPages = 0;
};

// Reads a /proc/<pid>/stat line. The command name, in parentheses, may hold spaces and
// parentheses itself, so the fields are counted from its last ")". Fails on a line that ends
// early or holds a field that is not a number.
errors::Result<StatFields> ParseStat(std::string_view text);

// The boot time (Unix seconds) from /proc/stat's "btime" line; fails without one.
errors::Result<int64_t> ParseBootTime(std::string_view text);

// The soft limit of the "Max open files" line of /proc/<pid>/limits; +Inf for "unlimited".
// Fails without that line or with a value that is neither.
errors::Result<double> ParseMaxOpenFiles(std::string_view text);

class ProcessReader {
 public:
  // Reads process `pid` ("self", or a number) of the proc file system mounted at `root`, with
  // the system's clock ticks per second and page size.
  explicit ProcessReader(std::string root = "/proc", std::string pid = "self");
  // As above with the units given, for a proc tree that is not the running system's.
  ProcessReader(std::string root, std::string pid, int64_t ticksPerSecond, int64_t pageBytes);
  ProcessReader(const ProcessReader&) = delete;
  ProcessReader& operator=(const ProcessReader&) = delete;

  // The figures as they are now. Fails, naming the file, when one cannot be read or parsed.
  // The boot time is read once, by the first call that succeeds.
  errors::Result<ProcessStats> Read();

 private:
  // Reads the file at `path` into buf_.
  errors::Error readFile(const std::string& path);
  errors::Result<uint64_t> countEntries(const std::string& path) const;

  const std::string root_;
  const std::string process_;  // root_/pid
  const int64_t ticksPerSecond_;
  const int64_t pageBytes_;
  std::optional<int64_t> bootTime_;
  std::string buf_;  // the last file read; reused
};

}  // namespace kestrix::procfs
