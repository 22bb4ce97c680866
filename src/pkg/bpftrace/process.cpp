#include "pkg/bpftrace/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "pkg/bpftrace/handshake.hpp"
#include "pkg/logger/plain.hpp"
#include "pkg/sync/cond_var.hpp"
#include "pkg/sync/mutex.hpp"
#include "pkg/sys/fd.hpp"
#include "pkg/sys/spawn.hpp"

namespace kestrix::bpftrace {

// What the exit watcher shares with the Process. The watcher marks the child reaped under `mu`
// before it reaps it, and signals are sent under `mu` only while the child is not marked, so a
// signal never reaches a pid that has been reaped and may have been given to another process.
namespace detail {
struct ChildState {
  sync::Mutex mu;
  sync::CondVar reapedChanged;  // notified when `reaped` becomes true
  pid_t pid KESTRIX_GUARDED_BY(mu) = -1;
  bool started KESTRIX_GUARDED_BY(mu) = false;
  bool reaped KESTRIX_GUARDED_BY(mu) = false;
  // The owner is ending the child; its end is not reported.
  bool ending KESTRIX_GUARDED_BY(mu) = false;
  std::chrono::system_clock::time_point startedAt KESTRIX_GUARDED_BY(mu);  // set with `started`
  std::optional<std::chrono::system_clock::time_point> attachedAt KESTRIX_GUARDED_BY(mu);
  sys::UniqueFd exitedFd;  // becomes readable once the child has been reaped
  ExitHook exited;         // set before the watcher starts, then only read by it
};
}  // namespace detail

namespace {

// How long an ending child has between SIGTERM and SIGKILL.
constexpr auto kEndGrace = std::chrono::seconds(2);

// Waits for the child to end and reports how it ended to the owner, who decides what follows.
// An end the owner asked for is not reported.
void WatchExit(detail::ChildState& child, pid_t pid) {
  siginfo_t info{};
  int waitError = 0;
  // Wait without reaping first, so that the child is marked reaped under the lock before its
  // pid is given back.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      waitError = errno;
      break;
    }
  }
  bool ending = false;
  {
    sync::MutexLock lock(child.mu);
    child.reaped = true;
    if (waitError == 0) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    ending = child.ending;
  }
  child.reapedChanged.NotifyAll();
  if (!ending) {
    ChildExit exit;
    exit.text =
        waitError != 0 ? fmt::format("waitid: {}", sys::ErrnoText(waitError)) : sys::EndText(info);
    exit.failed = !exit.text.empty();
    if (child.exited) {
      child.exited(exit);
    } else if (exit.failed) {
      logger::Plainf("bpftrace process exited: {}", exit.text);
    } else {
      logger::Plainf("bpftrace process exited");
    }
  }
  // From now on an empty pipe is the end of the output, even if something bpftrace started
  // still holds its end of the pipe.
  uint64_t one = 1;
  (void)!::write(child.exitedFd.get(), &one, sizeof one);
}

}  // namespace

errors::Result<std::unique_ptr<Process>> NewProcess(const std::string& bpftracePath,
                                                    const std::string& scriptPath,
                                                    const std::string& includeDir) {
  auto process = std::make_unique<Process>(Process::Key{});
  process->path_ = bpftracePath;
  if (bpftracePath.find('/') == std::string::npos) {
    if (std::optional<std::string> found = sys::LookPath(bpftracePath)) {
      process->path_ = *found;
    } else {
      process->pathError_ =
          fmt::format("exec: \"{}\": executable file not found in $PATH", bpftracePath);
    }
  }
  process->args_ = {bpftracePath, "-f", "json"};
  if (!includeDir.empty()) process->args_.insert(process->args_.end(), {"-I", includeDir});
  process->args_.push_back(scriptPath);

  auto child = std::make_unique<detail::ChildState>();
  child->exitedFd.reset(::eventfd(0, EFD_CLOEXEC));
  if (!child->exitedFd) return errors::Errorf("eventfd: {}", sys::ErrnoText(errno));
  // Both ends close on exec, so no other child inherits them; the child gets its copy of the
  // write end as its standard output.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::Errorf("pipe2: {}", sys::ErrnoText(errno));
  sys::UniqueFd readEnd(fds[0]);
  process->writeFd_.reset(fds[1]);
  process->child_ = std::move(child);
  process->reader_ =
      std::make_unique<LineReader>(std::move(readEnd), process->child_->exitedFd.get());
  return process;
}

Process::Process(Key) {}

Process::~Process() { End(); }

void Process::End() {
  detail::ChildState& child = *child_;
  {
    sync::MutexLock lock(child.mu);
    if (child.started && !child.reaped) {
      // bpftrace detaches its probes on SIGTERM; one that takes too long gets SIGKILL.
      child.ending = true;
      ::kill(child.pid, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + kEndGrace;
      while (!child.reaped && child.reapedChanged.WaitUntil(lock, deadline)) {
      }
      if (!child.reaped) ::kill(child.pid, SIGKILL);
    }
  }
  if (watcher_.joinable()) watcher_.join();
  // The output ends with the child: the drain's thread ends too, and a listener learns it.
  if (drain_) drain_->Join();
}

errors::Error Process::Start(OutputDrain::LineHook dropped, int64_t addedProbes, ExitHook exited) {
  detail::ChildState& child = *child_;
  {
    sync::MutexLock lock(child.mu);
    if (child.started) return errors::Errorf("bpftrace already started");
  }
  std::string rest;
  for (size_t i = 1; i < args_.size(); ++i) {
    if (i > 1) rest.push_back(' ');
    rest.append(args_[i]);
  }
  logger::Plainf("starting `{} {}`...", path_, rest);
  if (!pathError_.empty()) return errors::Error(pathError_);

  // The child dies with the thread that starts it (the set-up thread, or the thread that
  // restarts children, each of which lives as long as the children it starts): a killed
  // exporter leaves no bpftrace tracing behind.
  child.exited = std::move(exited);
  errors::Result<pid_t> spawned = sys::Spawn(
      {.path = path_, .args = args_, .stdoutFd = writeFd_.get(), .killWithParent = true});
  writeFd_.reset();
  if (!spawned.ok()) return spawned.error();
  const pid_t pid = spawned.value();
  {
    sync::MutexLock lock(child.mu);
    child.pid = pid;
    child.started = true;
    child.startedAt = std::chrono::system_clock::now();
  }
  try {
    watcher_ = std::thread(WatchExit, std::ref(child), pid);
  } catch (const std::system_error& e) {
    return errors::Errorf("cannot start the bpftrace exit watcher: {}", e.what());
  }
  errors::Result<bool> reported = handshake(addedProbes);
  if (!reported.ok()) return reported.error();
  if (reported.value()) {
    sync::MutexLock lock(child.mu);
    child.attachedAt = std::chrono::system_clock::now();
  }
  // From now on bpftrace's output is read all the time, by the drain.
  drain_ = std::make_unique<OutputDrain>(*reader_, std::move(dropped));
  return {};
}

OutputDrain::Listening Process::Listen() { return drain_->Listen(); }

size_t Process::TakeDroppedCount() { return drain_ ? drain_->TakeDroppedCount() : 0; }

errors::Result<bool> Process::handshake(int64_t addedProbes) {
  JsonDecoder decoder;
  Output out;
  bool reported = false;
  while (!reported) {
    LineRead read = reader_->ReadLine();
    if (read.status != LineRead::kLine) break;
    errors::Result<bool> done = HandshakeLine(decoder, out, read.line, numProbes_);
    if (!done.ok()) return done.error();
    reported = done.value();
  }
  // bpftrace counts the probes the exporter added with the script's own.
  if (numProbes_ > 0) numProbes_ = std::max<int64_t>(0, numProbes_ - addedProbes);
  if (numProbes_ > 0) {
    logger::Plainf("bpftrace started successfully (attached to {} probes)", numProbes_);
  }
  return reported;
}

bool Process::Running() const {
  sync::MutexLock lock(child_->mu);
  return child_->started && !child_->reaped;
}

std::optional<pid_t> Process::Pid() const {
  sync::MutexLock lock(child_->mu);
  if (!child_->started || child_->reaped) return std::nullopt;
  return child_->pid;
}

std::optional<std::chrono::system_clock::time_point> Process::AttachTime() const {
  sync::MutexLock lock(child_->mu);
  return child_->attachedAt;
}

std::optional<std::chrono::system_clock::time_point> Process::StartTime() const {
  sync::MutexLock lock(child_->mu);
  if (!child_->started) return std::nullopt;
  return child_->startedAt;
}

errors::Error Process::SendSigusr1() { return signal(SIGUSR1); }
errors::Error Process::SendSigint() { return signal(SIGINT); }

errors::Error Process::signal(int signo) {
  sync::MutexLock lock(child_->mu);
  if (!child_->started) return errors::Errorf("os: process not started");
  if (child_->reaped) return errors::Errorf("os: process already finished");
  if (::kill(child_->pid, signo) != 0) return errors::Errorf("os: {}", sys::ErrnoText(errno));
  return {};
}

}  // namespace kestrix::bpftrace
