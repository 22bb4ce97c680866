// Starting a child program: its path found the way a shell finds it, its standard streams set,
// and, where asked, ended by the kernel when the exporter itself dies.
//
//   std::optional<std::string> path = sys::LookPath("bpftrace");        // "/usr/bin/bpftrace"
//   errors::Result<pid_t> pid = sys::Spawn({.path = *path, .args = {"bpftrace", "--version"},
//                                           .stdoutFd = pipeWriteEnd});
//   if (!pid.ok()) ...;   // "fork/exec /usr/bin/bpftrace: no such file or directory"
//
// The child starts with standard input on /dev/null, standard output on `stdoutFd`, the
// exporter's standard error unless `stderrFd` names another, no other descriptor, every signal at
// its default action and none blocked, the exporter's environment and working directory. Safe from
// any thread; the caller reaps the child.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/error.hpp"

namespace kestrix::sys {

// Whom a child runs as instead of the exporter's own user: ids, and the capabilities it keeps
// (setpriv's lower-case names without "cap_": "bpf", "perfmon"), as ambient capabilities.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<std::string> capabilities{};
};

// The ids of user `name`; fails for a user the host does not know ("no user \"x\" on this
// host").
errors::Result<RunAs> LookUpUser(const std::string& name);

struct SpawnOptions {
  std::string path;               // the program to run
  std::vector<std::string> args;  // its argument vector, name included
  int stdoutFd = -1;              // its standard output
  int stderrFd = -1;              // its standard error; -1: the exporter's own
  // Ask the kernel to send the child SIGKILL when the thread that spawns it ends, so that a
  // child never outlives an exporter that was killed. The spawning thread must be one that lives
  // as long as the process (the main thread). Done through util-linux's setpriv, which sets it
  // and then runs the program; where setpriv is missing the child runs without it.
  bool killWithParent = false;
  // A descriptor handed to the child as its descriptor 3; -1 for none.
  int passFd = -1;
  // "NAME=value" entries the child's environment has besides the exporter's own.
  std::vector<std::string> extraEnv{};
  // Whom the child runs as, through setpriv (which must be there); the exporter's user when none.
  std::optional<RunAs> runAs{};
};

// Starts the program; its pid, or the error of the start ("fork/exec PATH: <reason>").
errors::Result<pid_t> Spawn(const SpawnOptions& how);

// A descriptor that becomes readable when the process `pid` ends (close-on-exec, as pidfd_open
// always makes it); -1 where the kernel has none (Linux before 5.3). Through syscall(): glibc
// 2.36's <sys/pidfd.h> does not declare its wrapper for C++, and older ones have none.
int PidFd(pid_t pid);

// The first file named `name` in the directories of PATH that is executable (an empty entry is
// the working directory); none when there is none.
std::optional<std::string> LookPath(const std::string& name);

// An errno value as a short lower-case text: "no such file or directory".
std::string ErrnoText(int errnum);

// Why a child ended, from waitid's record: "exit status 1", "signal: killed"; empty for exit
// status 0.
std::string EndText(const siginfo_t& info);

}  // namespace kestrix::sys
