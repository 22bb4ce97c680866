#include "pkg/sys/run_bounded.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "pkg/sys/fd.hpp"
#include "pkg/sys/spawn.hpp"

namespace kestrix::sys {
namespace {

using Clock = std::chrono::steady_clock;

// How often a child's end is looked for where the kernel cannot be asked to tell it (no pidfd:
// Linux before 5.3).
constexpr auto kEndPoll = std::chrono::milliseconds(10);

// The milliseconds left until `deadline`, as poll takes them: 0 once it has passed.
int MillisLeft(Clock::time_point deadline) {
  const int64_t left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, int64_t{1} << 30));
}

// A started child until it is reaped. However the run ends, a child not yet reaped is killed and
// reaped when this goes; a child that is reaped is never signalled, since its pid may already
// name another process.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() { Kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&&) = delete;
  Child& operator=(Child&&) = delete;

  pid_t pid() const { return pid_; }

  // Its wait record once it has ended (it is then reaped); none while it runs.
  errors::Result<std::optional<siginfo_t>> Ended() {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) == 0) {
        if (info.si_pid != pid_) return std::optional<siginfo_t>();
        reaped_ = true;
        return std::optional<siginfo_t>(info);
      }
      if (errno == EINTR) continue;
      // It cannot be waited for (ECHILD: reaped elsewhere), so it must not be signalled either.
      reaped_ = true;
      return errors::Errorf("waitid: {}", ErrnoText(errno));
    }
  }

  // Ends it with SIGKILL and reaps it, unless it has been reaped.
  void Kill() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) != 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  const pid_t pid_;
  bool reaped_ = false;
};

// Reads `fd` into `run` until its writer closes it, `deadline` passes, or it gives more than
// `command.maxBytes` and the child is to be killed for that.
errors::Error ReadCaptured(int fd, const BoundedCommand& command, Clock::time_point deadline,
                           BoundedRun& run) {
  char block[4096];
  for (;;) {
    const int left = MillisLeft(deadline);
    if (left == 0) return {};
    pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
    const int n = ::poll(&readable, 1, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Errorf("poll: {}", ErrnoText(errno));
    if (n == 0) continue;
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errors::Errorf("read: {}", ErrnoText(errno));
    if (got == 0) {
      run.closed = true;
      return {};
    }
    const size_t room = command.maxBytes - run.output.size();
    run.output.append(block, std::min(room, static_cast<size_t>(got)));
    if (static_cast<size_t>(got) > room) {
      run.tooMuch = true;
      if (command.excess == Excess::kKill) return {};
    }
  }
}

// Waits until `deadline` for the child to end: its wait record, or none when it still runs.
// The kernel tells the end through a pidfd, so that the wait takes no more than it must; where
// there is none, the child is looked at every kEndPoll.
errors::Result<std::optional<siginfo_t>> AwaitEnd(Child& child, Clock::time_point deadline) {
  const UniqueFd ended(PidFd(child.pid()));
  for (;;) {
    errors::Result<std::optional<siginfo_t>> record = child.Ended();
    if (!record.ok() || record.value()) return record;
    const int left = MillisLeft(deadline);
    if (left == 0) return record;
    if (ended) {
      pollfd readable{.fd = ended.get(), .events = POLLIN, .revents = 0};
      if (::poll(&readable, 1, left) < 0 && errno != EINTR) {
        return errors::Errorf("poll: {}", ErrnoText(errno));
      }
    } else {
      std::this_thread::sleep_for(std::min<Clock::duration>(kEndPoll, deadline - Clock::now()));
    }
  }
}

// `name` itself when it holds a "/", or where PATH finds it.
errors::Result<std::string> Resolve(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::optional<std::string> found = LookPath(name);
  if (!found) return errors::Errorf("exec: \"{}\": executable file not found in $PATH", name);
  return *found;
}

}  // namespace

errors::Result<BoundedRun> RunBounded(const BoundedCommand& command,
                                      std::chrono::milliseconds limit) {
  errors::Result<std::string> path = Resolve(command.path);
  if (!path.ok()) return path.error();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::Errorf("pipe2: {}", ErrnoText(errno));
  // The read end stays open until the child is reaped, so that a child still writing is not
  // ended by SIGPIPE before it can be told apart from one that ended by itself.
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  SpawnOptions start{
      .path = path.value(), .args = command.args, .killWithParent = command.killWithParent};
  UniqueFd devNull;
  if (command.captured == Captured::kStdout) {
    start.stdoutFd = writeEnd.get();
  } else {
    devNull.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!devNull) return errors::Errorf("open /dev/null: {}", ErrnoText(errno));
    start.stdoutFd = devNull.get();
    start.stderrFd = writeEnd.get();
  }
  errors::Result<pid_t> pid = Spawn(start);
  // Only the child writes now: the stream closes when it (and what it started) is done.
  writeEnd.reset();
  devNull.reset();
  if (!pid.ok()) return pid.error();
  Child child(pid.value());
  const Clock::time_point deadline = Clock::now() + limit;

  BoundedRun run;
  if (errors::Error err = ReadCaptured(readEnd.get(), command, deadline, run)) return err;
  // One that wrote too much is not waited for: only an end it has already come to is its own.
  const bool killNow = run.tooMuch && command.excess == Excess::kKill;
  errors::Result<std::optional<siginfo_t>> end = AwaitEnd(child, killNow ? Clock::now() : deadline);
  if (!end.ok()) return end.error();
  run.end = end.value();
  child.Kill();
  return run;
}

}  // namespace kestrix::sys
