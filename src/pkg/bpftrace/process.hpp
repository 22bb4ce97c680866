// The one bpftrace child of the exporter: its command, the reader of its standard output, its
// exit watcher and the start-up handshake that waits for the number of attached probes.
//
//   errors::Result<std::unique_ptr<Process>> p = NewProcess("bpftrace", "/opt/scripts/tcp.bt");
//   if (!p.ok()) return p.error();
//   if (errors::Error err = p.value()->Start()) return err;   // blocks until the probe report
//   p.value()->SendSigusr1();                                 // asks bpftrace to print its maps
//   LineRead r = p.value()->StdoutScanner().ReadLine(std::chrono::seconds(5));
//
// The child runs `bpftrace -f json SCRIPT` with standard input on /dev/null, standard output to
// a pipe that the exporter reads and standard error shared with the exporter. All messages go
// to the plain line logger. A child that ends with a failure ends the whole program with status
// 1; one that ends with status 0 leaves the process serving, and every signal fails from then
// on, so a reaped child (whose pid may already belong to another process) is never signalled.
// The child does not outlive its Process: End (or the destructor) stops it and its watcher.
//
// Start and End run on one thread. Between them SendSigusr1, SendSigint and NumProbes are safe
// from any thread; StdoutScanner is for one reader at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/bpftrace/json_decoder.hpp"
#include "pkg/bpftrace/line_reader.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/sys/fd.hpp"

namespace kestrix::bpftrace {

namespace detail {
struct ChildState;  // what the exit watcher shares with its Process
}

class Process {
  struct Key {};  // lets NewProcess, and nothing else, build one

 public:
  explicit Process(Key);
  // Ends the child, as End does.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the child and its exit watcher, then reads the child's output until it reports its
  // attached probes or the output ends. Fails when the child cannot be started or the probe
  // report cannot be decoded (the child then keeps running).
  errors::Error Start();

  // Ends a child still running, quietly (its end is not reported): SIGTERM, then SIGKILL when
  // it has not ended within a short grace; and waits for the exit watcher. Idempotent.
  void End();

  // Sends SIGUSR1 (SIGINT). Fails before Start, and once the child has ended and been reaped.
  errors::Error SendSigusr1();
  errors::Error SendSigint();

  // The number of probes bpftrace attached; 0 until its report arrives.
  int64_t NumProbes() const { return numProbes_; }
  // The reader of the child's standard output.
  LineReader& StdoutScanner() { return *reader_; }

  // The program started: the bpftrace path, or the path PATH search found for it.
  const std::string& Path() const { return path_; }
  // The argument vector: the bpftrace path as given, "-f", "json", the script path.
  const std::vector<std::string>& Args() const { return args_; }

 private:
  friend errors::Result<std::unique_ptr<Process>> NewProcess(const std::string& bpftracePath,
                                                             const std::string& scriptPath);

  errors::Error signal(int signo);
  errors::Error handshake();

  std::string path_;
  std::string pathError_;  // why PATH search found nothing; reported by Start
  std::vector<std::string> args_;
  sys::UniqueFd writeFd_;  // the child's end of the pipe, until the child has it
  std::unique_ptr<detail::ChildState> child_;  // shared with the exit watcher; outlives reader_
  std::unique_ptr<LineReader> reader_;
  std::thread watcher_;  // the exit watcher, from Start until End
  int64_t numProbes_ = 0;
};

// Builds the command and the pipe for bpftrace without starting it. A path without "/" is
// looked up in PATH. Fails when the pipe cannot be created.
errors::Result<std::unique_ptr<Process>> NewProcess(const std::string& bpftracePath,
                                                    const std::string& scriptPath);

}  // namespace kestrix::bpftrace
