#include "pkg/bpftrace/process.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "pkg/bpftrace/child_host.hpp"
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
  // Who made the child and is asked to signal and reap it; what it made, from the start on.
  ChildHost* host = nullptr;
  SpawnedChild spawned KESTRIX_GUARDED_BY(mu);
  bool started KESTRIX_GUARDED_BY(mu) = false;
  bool reaped KESTRIX_GUARDED_BY(mu) = false;
  // The owner is ending the child; its end is not reported. SIGKILL follows at `endBy`.
  bool ending KESTRIX_GUARDED_BY(mu) = false;
  std::chrono::steady_clock::time_point endBy KESTRIX_GUARDED_BY(mu);
  std::chrono::system_clock::time_point startedAt KESTRIX_GUARDED_BY(mu);  // set with `started`
  std::optional<std::chrono::system_clock::time_point> attachedAt KESTRIX_GUARDED_BY(mu);
  // Becomes readable once the child has been reaped, or once the owner has begun to end it:
  // from then on an empty pipe is the end of the output, and nobody waits for more.
  sys::UniqueFd exitedFd;
  ExitHook exited;  // set before the watcher starts, then only read by it
  // The read end of the child's standard error (non-blocking), which only the watcher reads, and
  // what it says; both set before the watcher starts.
  sys::UniqueFd errFd;
  std::unique_ptr<Diagnostics> diagnostics;
  // The watcher is taking what the pipe holds (see Process::Settle).
  std::atomic<bool> errBusy{false};
};
}  // namespace detail

namespace {

// Makes the exit notice readable: a reader of the output no longer waits for the child.
void NoticeEnd(detail::ChildState& child) {
  uint64_t one = 1;
  (void)!::write(child.exitedFd.get(), &one, sizeof one);
}

// The first step of the end, once: SIGTERM (bpftrace detaches its probes on it) to a child that
// runs and has not been reaped, whose pid is then surely its own.
void BeginEnd(detail::ChildState& child) KESTRIX_REQUIRES(child.mu) {
  if (child.ending) return;
  child.ending = true;
  child.endBy = std::chrono::steady_clock::now() + kEndGrace;
  if (child.started && !child.reaped) (void)child.host->Signal(child.spawned, SIGTERM);
  NoticeEnd(child);
}

// Takes what the standard error pipe holds now; false once it has ended (every writer closed it,
// or it cannot be read).
bool ReadDiagnostics(detail::ChildState& child) {
  child.errBusy.store(true);
  bool open = true;
  char block[4096];
  for (;;) {
    const ssize_t n = ::read(child.errFd.get(), block, sizeof block);
    if (n > 0) {
      child.diagnostics->Feed(std::string_view(block, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    open = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    break;
  }
  child.errBusy.store(false);
  return open;
}

// Whether the child `pid` has ended, without reaping it.
bool HasEnded(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
    return errno != EINTR;
  }
  return info.si_pid == pid;
}

// Reads the child's standard error until the child ends. What a process it started writes after
// that is not waited for: it may hold the pipe open for ever.
void ReadDiagnosticsUntilEnd(detail::ChildState& child, pid_t pid, const sys::UniqueFd& ended) {
  // Without a pidfd (Linux before 5.3) the end is looked for now and then.
  constexpr int kEndPollMillis = 50;
  bool open = true;
  while (open) {
    pollfd fds[2] = {{.fd = child.errFd.get(), .events = POLLIN, .revents = 0},
                     {.fd = ended.get(), .events = POLLIN, .revents = 0}};
    const int n = ::poll(fds, ended ? 2 : 1, ended ? -1 : kEndPollMillis);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && fds[0].revents != 0) open = ReadDiagnostics(child);
    if (ended ? (n > 0 && fds[1].revents != 0) : HasEnded(pid)) break;
  }
  if (open) (void)ReadDiagnostics(child);
  child.diagnostics->Finish();
}

// Waits until the child has ended, without reaping it: its pid stays its own meanwhile.
void AwaitEnd(pid_t pid, const sys::UniqueFd& ended) {
  if (ended) {
    pollfd fd{.fd = ended.get(), .events = POLLIN, .revents = 0};
    while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

// Waits for the child to end and reports how it ended to the owner, who decides what follows.
// An end the owner asked for is not reported.
void WatchExit(detail::ChildState& child, pid_t pid, const sys::UniqueFd* ended) {
  ReadDiagnosticsUntilEnd(child, pid, *ended);
  AwaitEnd(pid, *ended);
  bool ending = false;
  errors::Result<std::string> how{std::string()};
  {
    // Marked reaped under the lock before it is reaped, so that no signal follows.
    sync::MutexLock lock(child.mu);
    child.reaped = true;
    how = child.host->Reap(child.spawned);
    ending = child.ending;
  }
  child.reapedChanged.NotifyAll();
  if (!ending) {
    ChildExit exit;
    exit.text = how.ok() ? how.value() : how.error().message();
    exit.failed = !exit.text.empty();
    exit.lastErrors = child.diagnostics->LastErrors();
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
  NoticeEnd(child);
}

// Refuses a second start, and a start after the owner began to end the child.
errors::Error CheckStartable(detail::ChildState& child) {
  sync::MutexLock lock(child.mu);
  if (child.started) return errors::Errorf("bpftrace already started");
  if (child.ending) return errors::Errorf("bpftrace was stopped before it started");
  return {};
}

// The arguments after the program's name, as the line that says the child starts shows them.
std::string ArgumentsText(const std::vector<std::string>& args) {
  std::string rest;
  for (size_t i = 1; i < args.size(); ++i) {
    if (i > 1) rest.push_back(' ');
    rest.append(args[i]);
  }
  return rest;
}

// Records that the child `pid` runs.
void MarkStarted(detail::ChildState& child, SpawnedChild spawned) {
  sync::MutexLock lock(child.mu);
  child.pid = spawned.pid;
  child.spawned = std::move(spawned);
  child.started = true;
  child.startedAt = std::chrono::system_clock::now();
  // A Terminate that came while the child was being spawned did not reach it.
  if (child.ending) (void)child.host->Signal(child.spawned, SIGTERM);
}

// Whether the owner has begun to end the child.
bool IsEnding(detail::ChildState& child) {
  sync::MutexLock lock(child.mu);
  return child.ending;
}

// Records when the child reported its probes attached.
void MarkAttached(detail::ChildState& child) {
  sync::MutexLock lock(child.mu);
  child.attachedAt = std::chrono::system_clock::now();
}

}  // namespace

errors::Result<std::unique_ptr<Process>> NewProcess(const std::string& bpftracePath,
                                                    const std::string& scriptPath,
                                                    const std::string& includeDir) {
  return NewProcess(bpftracePath, scriptPath, includeDir, LocalChildHost(), 0);
}

errors::Result<std::unique_ptr<Process>> NewProcess(const std::string& bpftracePath,
                                                    const std::string& scriptPath,
                                                    const std::string& includeDir, ChildHost& host,
                                                    uint64_t copyId) {
  auto process = std::make_unique<Process>(Process::Key{});
  BpftraceCommand command = CommandFor(bpftracePath, scriptPath, includeDir);
  process->path_ = std::move(command.path);
  process->args_ = std::move(command.args);
  process->pathError_ = std::move(command.error);
  process->copyId_ = copyId;

  auto child = std::make_unique<detail::ChildState>();
  child->host = &host;
  child->exitedFd.reset(::eventfd(0, EFD_CLOEXEC));
  if (!child->exitedFd) return errors::Errorf("eventfd: {}", sys::ErrnoText(errno));
  // Both ends close on exec, so no other child inherits them; the child gets its copy of the
  // write end as its standard output.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::Errorf("pipe2: {}", sys::ErrnoText(errno));
  sys::UniqueFd readEnd(fds[0]);
  process->writeFd_.reset(fds[1]);
  // The standard error pipe's read end does not block: the watcher takes what it holds, then
  // looks whether the child has ended.
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::Errorf("pipe2: {}", sys::ErrnoText(errno));
  child->errFd.reset(fds[0]);
  child->diagnostics = std::make_unique<Diagnostics>(Diagnostics::Options{});
  process->errWriteFd_.reset(fds[1]);
  if (::fcntl(child->errFd.get(), F_SETFL, O_NONBLOCK) != 0) {
    return errors::Errorf("fcntl: {}", sys::ErrnoText(errno));
  }
  process->child_ = std::move(child);
  process->reader_ =
      std::make_unique<LineReader>(std::move(readEnd), process->child_->exitedFd.get());
  return process;
}

Process::Process(Key) {}

Process::~Process() { End(); }

void Process::Terminate() {
  detail::ChildState& child = *child_;
  sync::MutexLock lock(child.mu);
  BeginEnd(child);
}

void Process::End() {
  detail::ChildState& child = *child_;
  {
    sync::MutexLock lock(child.mu);
    if (child.started && !child.reaped) {
      // One that takes too long to end on SIGTERM gets SIGKILL.
      BeginEnd(child);
      while (!child.reaped && child.reapedChanged.WaitUntil(lock, child.endBy)) {
      }
      if (!child.reaped) (void)child.host->Signal(child.spawned, SIGKILL);
    }
  }
  if (watcher_.joinable()) watcher_.join();
  // The output ends with the child: the drain's thread ends too, and a listener learns it.
  if (drain_) drain_->Join();
}

errors::Error Process::Start(OutputDrain::LineHook dropped, int64_t addedProbes, ExitHook exited,
                             std::chrono::milliseconds attachTimeout) {
  detail::ChildState& child = *child_;
  if (errors::Error err = CheckStartable(child)) return err;
  logger::Plainf("starting `{} {}`...", path_, ArgumentsText(args_));
  if (!pathError_.empty()) return errors::Error(pathError_);

  // The child dies with the thread that starts it (the set-up thread, or the thread that
  // restarts children, each of which lives as long as the children it starts): a killed
  // exporter leaves no bpftrace tracing behind.
  child.exited = std::move(exited);
  errors::Result<SpawnedChild> spawned = child.host->Spawn(copyId_, {.path = path_,
                                                                     .args = args_,
                                                                     .stdoutFd = writeFd_.get(),
                                                                     .stderrFd = errWriteFd_.get(),
                                                                     .killWithParent = true});
  writeFd_.reset();
  errWriteFd_.reset();
  if (!spawned.ok()) return spawned.error();
  const pid_t pid = spawned.value().pid;
  // The watcher polls the child's end on a descriptor of its own: the shared record's may be
  // read under its lock only.
  ended_.reset(spawned.value().ended ? ::fcntl(spawned.value().ended.get(), F_DUPFD_CLOEXEC, 0)
                                     : -1);
  const auto attachBy = std::chrono::steady_clock::now() + attachTimeout;
  MarkStarted(child, std::move(spawned).value());
  try {
    watcher_ = std::thread(WatchExit, std::ref(child), pid, &ended_);
  } catch (const std::system_error& e) {
    return errors::Errorf("cannot start the bpftrace exit watcher: {}", e.what());
  }
  errors::Result<Handshake> reported = handshake(addedProbes, attachBy);
  const bool stopped = IsEnding(child);
  if (stopped || (reported.ok() && reported.value() == Handshake::kTimedOut)) {
    // A hung child, or one its owner is ending: nothing more is waited for from it.
    End();
    if (stopped) return errors::Errorf("bpftrace was stopped before it reported its probes");
    return errors::Errorf("bpftrace did not report its attached probes within {}",
                          std::chrono::duration<double>(attachTimeout));
  }
  if (!reported.ok()) return reported.error();
  if (reported.value() == Handshake::kReported) MarkAttached(child);
  // From now on bpftrace's output is read all the time, by the drain.
  drain_ = std::make_unique<OutputDrain>(*reader_, std::move(dropped));
  return {};
}

OutputDrain::Listening Process::Listen() { return drain_->Listen(); }

size_t Process::TakeDroppedCount() { return drain_ ? drain_->TakeDroppedCount() : 0; }

errors::Result<Process::Handshake> Process::handshake(
    int64_t addedProbes, std::chrono::steady_clock::time_point deadline) {
  JsonDecoder decoder;
  Output out;
  bool reported = false;
  while (!reported) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    LineRead read = reader_->ReadLine(std::max(left, std::chrono::milliseconds(0)));
    if (read.status == LineRead::kTimedOut) return Handshake::kTimedOut;
    if (read.status != LineRead::kLine) break;
    errors::Result<bool> done = HandshakeLine(decoder, out, read.line, numProbes_);
    if (!done.ok()) return done.error();
    reported = done.value();
  }
  // bpftrace counts the probes the exporter added with the script's own.
  if (numProbes_ > 0) numProbes_ = std::max<int64_t>(0, numProbes_ - addedProbes);
  return reported ? Handshake::kReported : Handshake::kOutputEnded;
}

bool Process::WaitEnded(std::chrono::milliseconds bound) {
  detail::ChildState& child = *child_;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  sync::MutexLock lock(child.mu);
  while (child.started && !child.reaped && child.reapedChanged.WaitUntil(lock, deadline)) {
  }
  return !child.started || child.reaped;
}

void Process::HearDiagnostics(Diagnostics::Options options) {
  child_->diagnostics = std::make_unique<Diagnostics>(std::move(options));
}

void Process::Settle(std::chrono::milliseconds bound) {
  detail::ChildState& child = *child_;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Read when the pipe is empty and the watcher is not between taking bytes and hearing them.
  for (;;) {
    int pending = 0;
    if (::ioctl(child.errFd.get(), FIONREAD, &pending) != 0) break;
    if (pending == 0 && !child.errBusy.load()) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int64_t attached = NumProbes();
  if (attached > 0)
    logger::Plainf("bpftrace started successfully (attached to {} probes)", attached);
}

int64_t Process::NumProbes() const {
  return std::max<int64_t>(0, numProbes_ - child_->diagnostics->SkippedInReport());
}

int64_t Process::ProbesSkipped() const { return child_->diagnostics->SkippedCount(); }

std::vector<std::string> Process::SkippedProbes() const { return child_->diagnostics->Skipped(); }

std::vector<std::string> Process::LastErrors() const { return child_->diagnostics->LastErrors(); }

std::string ChildExit::Why() const { return text + ErrorsText(lastErrors); }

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
  return child_->host->Signal(child_->spawned, signo);
}

}  // namespace kestrix::bpftrace
