// The one bpftrace child of the exporter: its command, the reader of its standard output, its
// exit watcher, the start-up handshake that waits for the number of attached probes, and the
// drain that reads its output from then on.
//
//   errors::Result<std::unique_ptr<Process>> p = NewProcess("bpftrace", "/run/k/tcp.bt", "/opt");
//   if (!p.ok()) return p.error();
//   if (errors::Error err = p.value()->Start()) return err;   // blocks until the probe report
//   OutputDrain::Listening answer = p.value()->Listen();
//   p.value()->SendSigusr1();                                 // asks bpftrace to print
//   LineRead r = answer.Next(std::chrono::seconds(5));
//
// The child runs `bpftrace -f json [-I DIR] SCRIPT` with standard input on /dev/null, standard
// output to a pipe that the exporter reads and standard error to another, which the exit watcher
// reads (see Diagnostics): each line goes on to the exporter's standard error, in the user's
// terms, and to its owner. The child is killed by the kernel should the exporter die. All
// messages go to the plain line logger. How
// the child ended on its own goes to its owner (ExitHook), which decides what follows; every
// signal fails from then on, so a reaped child (whose pid may already belong to another process)
// is never signalled. The child does not outlive its Process: End (or the destructor) stops it
// and its watcher, and an end asked for so is not reported. Every wait is bounded: a child that
// does not report its probes within the attach timeout is taken for hung and ended, and
// Terminate, from any thread, cuts a start short.
//
// Start and End run on one thread. Between them SendSigusr1, SendSigint, NumProbes, Settle and
// the readers of the diagnostics are safe from any thread; StdoutScanner is for one reader at a
// time. Running, StartTime, OutputStats and Terminate are safe from any thread at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/bpftrace/diagnostics.hpp"
#include "pkg/bpftrace/json_decoder.hpp"
#include "pkg/bpftrace/line_reader.hpp"
#include "pkg/bpftrace/output_drain.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/sys/fd.hpp"

namespace kestrix::bpftrace {

class ChildHost;

namespace detail {
struct ChildState;  // what the exit watcher shares with its Process
}

// How a child ended on its own.
struct ChildExit {
  bool failed = false;  // a status other than 0, a signal, or a wait that failed
  std::string text;     // "exit status 1", "signal: killed"; empty for status 0
  // The last error lines bpftrace wrote on its standard error, oldest first.
  std::vector<std::string> lastErrors{};

  // How it ended, with its last error lines: "exit status 1: tcp.bt:4:1-6: ERROR: syntax error".
  std::string Why() const;
};
// Told, on the exit watcher's thread, how the child ended on its own.
using ExitHook = std::function<void(const ChildExit&)>;

// How long a child may take to report its attached probes when its owner gives no bound:
// bpftrace compiles and attaches a large script in seconds, so one that says nothing for a
// minute is hung.
inline constexpr std::chrono::seconds kDefaultAttachTimeout{60};
// How long an ending child has between SIGTERM and SIGKILL.
inline constexpr std::chrono::seconds kEndGrace{2};

class Process {
  struct Key {};  // lets NewProcess, and nothing else, build one

 public:
  explicit Process(Key);
  // Ends the child, as End does.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the child and its exit watcher, then reads the child's output until it reports its
  // attached probes or the output ends, then starts the drain, which hands `dropped` every line
  // that nobody listens for. `addedProbes` are the probes the exporter added to the script: they
  // are not the script's, and neither the log nor NumProbes counts them. `exited` learns how the
  // child ended on its own (without one, the end is written on the plain line logger, "bpftrace
  // process exited[: <how>]"). Fails when the child cannot be started or the probe report cannot
  // be decoded (the child then keeps running until End); and when the child does not report
  // within `attachTimeout` ("bpftrace did not report its attached probes within 60s"), or
  // Terminate came first, the child then ended as End ends it.
  errors::Error Start(OutputDrain::LineHook dropped = {}, int64_t addedProbes = 0,
                      ExitHook exited = {},
                      std::chrono::milliseconds attachTimeout = kDefaultAttachTimeout);

  // Has the child's standard error turned into the user's terms and heard by `options` (see
  // Diagnostics). Before Start.
  void HearDiagnostics(Diagnostics::Options options);

  // Waits, up to `bound`, until what the child has written on its standard error so far has been
  // read, then writes how many probes attached on the plain line logger ("bpftrace started
  // successfully (attached to 4 probes)"). Called once the child has answered, when bpftrace has
  // attached every probe it could: the versions that report their probes before attaching them
  // say only then which they left out.
  void Settle(std::chrono::milliseconds bound);

  // Waits, up to `bound`, for the child to end on its own; whether it has.
  bool WaitEnded(std::chrono::milliseconds bound);

  // Listens to the child's output (see OutputDrain). Precondition: Start succeeded.
  OutputDrain::Listening Listen();
  // How many lines of the child's output nobody listened for since the last call.
  size_t TakeDroppedCount();

  // Ends a child still running, quietly (its end is not reported): SIGTERM, then SIGKILL when
  // it has not ended within kEndGrace of the first SIGTERM; and waits for the exit watcher and
  // the drain, whose listener then sees the end of the output. Idempotent.
  void End();

  // Begins the end without waiting for it: SIGTERM to a child that runs, and no start after it
  // (a Start under way returns, a later one fails); its output is not waited for any more, so a
  // listener sees its end once the pipe is empty. End then waits out the same grace, so that
  // several children end in one grace, not one after the other. Idempotent.
  void Terminate();

  // Sends SIGUSR1 (SIGINT). Fails before Start, and once the child has ended and been reaped.
  errors::Error SendSigusr1();
  errors::Error SendSigint();

  // The number of probes bpftrace attached for the script (without those the exporter added, and
  // without those it said it left out); 0 until its report arrives.
  int64_t NumProbes() const;
  // How many probes of the script bpftrace left out, and the first of them by name.
  int64_t ProbesSkipped() const;
  std::vector<std::string> SkippedProbes() const;
  // The last error lines of its standard error, oldest first.
  std::vector<std::string> LastErrors() const;

  // True from the child's start until it has ended and been reaped.
  bool Running() const;
  // The child's pid while it runs (not reaped); none otherwise.
  std::optional<pid_t> Pid() const;
  // When the child was started (wall-clock time); none before.
  std::optional<std::chrono::system_clock::time_point> StartTime() const;
  // When the child reported its probes attached, the start of what it counts; none before, and
  // for a child whose output ended before its report.
  std::optional<std::chrono::system_clock::time_point> AttachTime() const;
  // What has been read of the child's output so far, by the handshake and the drain.
  LineReader::Stats OutputStats() const { return reader_->ReadStats(); }

  // The program started: the bpftrace path, or the path PATH search found for it.
  const std::string& Path() const { return path_; }
  // The argument vector: the bpftrace path as given, "-f", "json", "-I" and the include folder
  // when there is one, the script path.
  const std::vector<std::string>& Args() const { return args_; }

 private:
  friend errors::Result<std::unique_ptr<Process>> NewProcess(const std::string& bpftracePath,
                                                             const std::string& scriptPath,
                                                             const std::string& includeDir,
                                                             ChildHost& host, uint64_t copyId);

  errors::Error signal(int signo);
  // How the handshake ended, when it did not fail.
  enum class Handshake { kReported, kOutputEnded, kTimedOut };
  // Reads until the probe report, the end of the output or `deadline`.
  errors::Result<Handshake> handshake(int64_t addedProbes,
                                      std::chrono::steady_clock::time_point deadline);

  std::string path_;
  std::string pathError_;  // why PATH search found nothing; reported by Start
  std::vector<std::string> args_;
  sys::UniqueFd writeFd_;     // the child's end of the pipe, until the child has it
  sys::UniqueFd errWriteFd_;  // the child's end of the standard error pipe, likewise
  std::unique_ptr<detail::ChildState> child_;  // shared with the exit watcher; outlives reader_
  std::unique_ptr<LineReader> reader_;
  std::unique_ptr<OutputDrain> drain_;  // reads reader_ from the end of the handshake on
  uint64_t copyId_ = 0;                 // the copy's name where `host` made it
  sys::UniqueFd ended_;                 // readable once the child has ended; for the watcher
  std::thread watcher_;                 // the exit watcher, from Start until End
  int64_t numProbes_ = 0;
};

// Builds the command and the pipe for bpftrace without starting it. A path without "/" is
// looked up in PATH. `includeDir`, when not empty, is passed with -I so that the script's
// relative includes resolve. Fails when the pipe cannot be created.
errors::Result<std::unique_ptr<Process>> NewProcess(const std::string& bpftracePath,
                                                    const std::string& scriptPath,
                                                    const std::string& includeDir = "");
// The same, made, signalled and reaped by `host` (which outlives the Process) on its copy
// `copyId` (PreparedScript::Id).
errors::Result<std::unique_ptr<Process>> NewProcess(const std::string& bpftracePath,
                                                    const std::string& scriptPath,
                                                    const std::string& includeDir, ChildHost& host,
                                                    uint64_t copyId);

}  // namespace kestrix::bpftrace
