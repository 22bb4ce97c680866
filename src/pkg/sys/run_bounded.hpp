// Running a short-lived child within a time bound: what it writes on one of its streams (up to a
// cap), and how it ended. A child that outruns the bound, or writes more than it may, is killed;
// whatever happens, it has been reaped when the run returns, so nothing is left behind.
//
//   errors::Result<sys::BoundedRun> run = sys::RunBounded(
//       {.path = "bpftrace", .args = {"bpftrace", "--version"}, .maxBytes = 4096},
//       std::chrono::seconds(5));
//   if (!run.ok()) ...;             // `exec: "bpftrace": executable file not found in $PATH`
//   if (!run.value().closed) ...;   // no answer within 5 s (it was killed)
//   run.value().output;             // "bpftrace v0.21.2\n"
//   run.value().end;                // its wait record: exit status 0
//
// Safe from any thread (but see `killWithParent`); each run waits for its own child only.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/error.hpp"

namespace kestrix::sys {

// The child's stream that is read.
enum class Captured {
  kStdout,  // standard output; standard error is the exporter's own
  kStderr,  // standard error; standard output goes to /dev/null
};

// What becomes of a child that writes more than `maxBytes`.
enum class Excess {
  kKill,  // it is killed at once: what it says past the cap is of no use
  kDrop,  // it is read to the end of the stream and the excess dropped, so that it never blocks
          // on a full pipe
};

struct BoundedCommand {
  std::string path;               // the program; a name without "/" is looked up in PATH
  std::vector<std::string> args;  // its argument vector, name included
  Captured captured = Captured::kStdout;
  size_t maxBytes = 0;  // the most of the captured stream kept
  Excess excess = Excess::kKill;
  // As `SpawnOptions::killWithParent`: the child gets SIGKILL when the spawning thread ends, which
  // must then be one that lives as long as the process (the main thread).
  bool killWithParent = false;
};

// How a run went.
struct BoundedRun {
  std::string output;    // what the child wrote on the captured stream, at most `maxBytes`
  bool tooMuch = false;  // it wrote more than `maxBytes`
  bool closed = false;   // it closed the stream before the bound passed (and was not killed for
                         // writing too much): `output` is all it wrote, up to the cap
  // How it ended by itself; none when it was still running as the bound passed, or as it wrote
  // too much under `Excess::kKill`, and was killed with SIGKILL.
  std::optional<siginfo_t> end;
};

// Starts the child as `command` says and reads its captured stream until the child closes it,
// `limit` passes, or it writes too much; then waits for the child's end for what remains of
// `limit`, and kills it with SIGKILL past that. Fails, with no child left, when the program
// cannot be found (`exec: "NAME": executable file not found in $PATH`) or started
// (`fork/exec PATH: <reason>`), or when a system call the run needs fails.
errors::Result<BoundedRun> RunBounded(const BoundedCommand& command,
                                      std::chrono::milliseconds limit);

}  // namespace kestrix::sys
