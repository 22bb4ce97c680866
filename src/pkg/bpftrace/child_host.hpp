// Where the bpftrace children are made: the copy of the script each runs written, the child
// started, signalled and reaped. This process does it (LocalChildHost) when it has the rights
// bpftrace needs; a process that runs without them asks one that has them, through another
// ChildHost, and reads the children's output itself through the pipes it hands over.
//
//   bpftrace::ChildHost& host = bpftrace::LocalChildHost();
//   errors::Result<bpftrace::Prepared> ready = host.Prepare(source, {"lat"}, {.bpftracePath = p});
//   for (const bpftrace::Note& note : ready.value().notes) log(note);
//   errors::Result<bpftrace::SpawnedChild> child = host.Spawn(ready.value().script->Id(), how);
//   host.Signal(child.value(), SIGUSR1);
//   // once child.value().ended is readable:
//   errors::Result<std::string> how = host.Reap(child.value());   // "exit status 1"
//
// Safe from any thread. A child is signalled only until it is reaped, by its owner (Process),
// which never asks for either after Reap.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/bpftrace/prepared_script.hpp"
#include "pkg/bpftrace/version.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/sys/fd.hpp"
#include "pkg/sys/spawn.hpp"

namespace kestrix::bpftrace {

struct PrepareOptions {
  std::string bpftracePath;
  std::chrono::milliseconds attachTimeout{60'000};  // bounds the dry run
  std::string scriptName;                           // as the notes name it
};

// A line the log says of a preparation, at information or warning level.
struct Note {
  bool warning = false;
  std::string text;
  bool operator==(const Note&) const = default;
};

struct Prepared {
  std::shared_ptr<const PreparedScript> script;
  std::optional<Version> version;  // none when bpftrace could not tell it
  std::vector<Note> notes;         // in order
};

struct SpawnedChild {
  pid_t pid = -1;
  uint64_t id = 0;      // its name in the host that made it
  sys::UniqueFd ended;  // readable once it has ended (a pidfd); -1 where the kernel has none
};

class ChildHost {
 public:
  virtual ~ChildHost() = default;
  // Asks bpftrace its version and writes the copy of `source` that prints `served` (see
  // PreparedScript::Write) with kestrix's own probe for the process that will ask the child,
  // where the machine allows it; leaves out the served maps that bpftrace would refuse as
  // undefined. Fails as the copy's writing fails.
  virtual errors::Result<Prepared> Prepare(const ScriptSource& source,
                                           const std::vector<std::string>& served,
                                           const PrepareOptions& options) = 0;
  // Starts the child as `how` says, on the copy `copyId` (PreparedScript::Id) made here.
  virtual errors::Result<SpawnedChild> Spawn(uint64_t copyId, const sys::SpawnOptions& how) = 0;
  // Sends `signo`. Fails as kill does ("os: no such process").
  virtual errors::Error Signal(const SpawnedChild& child, int signo) = 0;
  // Reaps the child, which has ended; how it ended ("exit status 1", "signal: killed"; empty for
  // status 0). Fails when it cannot be waited for ("waitid: ...").
  virtual errors::Result<std::string> Reap(const SpawnedChild& child) = 0;
};

// This process as the host, its children run as its own user.
ChildHost& LocalChildHost();
// This process as the host, its children run as `runAs` (bpftrace 0.25 and later need no root,
// only BpftraceCapabilities) or as its own user when none.
std::unique_ptr<ChildHost> NewLocalHost(std::optional<sys::RunAs> runAs);

// The capabilities bpftrace 0.25 and later look for when they do not run as root.
const std::vector<std::string>& BpftraceCapabilities();

// The preparation as a host does it, with kestrix's own probe for process `probeFor`.
errors::Result<Prepared> PrepareHere(const ScriptSource& source,
                                     const std::vector<std::string>& served,
                                     const PrepareOptions& options, pid_t probeFor);

// The command that runs bpftrace on a copy: the program (a path without "/" looked up in PATH;
// empty, with `error` set, when PATH has none) and its arguments (see Process::Args).
struct BpftraceCommand {
  std::string path;
  std::vector<std::string> args;
  std::string error;
};
BpftraceCommand CommandFor(const std::string& bpftracePath, const std::string& scriptPath,
                           const std::string& includeDir);

}  // namespace kestrix::bpftrace
