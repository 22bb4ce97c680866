#include "pkg/utils/signal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "pkg/logger/logger.hpp"

namespace kestrix::utils {
namespace {

// The handler only writes the signal number into this pipe; the watcher thread reads it. A
// zero byte, which no signal number is, asks the watcher to stop. A pipe has room for far more
// than the one pending signal the watcher cares about.
int gSignalPipe[2] = {-1, -1};
constexpr unsigned char kStop = 0;

void OnSignal(int signo) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signo);
  (void)!::write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

void SetAction(int signo, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signo, &action, nullptr);
}

// Installs the handlers; false (after logging why) when the pipe cannot be made.
bool Watch(bool reloads) {
  if (gSignalPipe[0] < 0 && ::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    logger::Errorf("cannot watch signals: {}", std::strerror(errno));
    return false;
  }
  SetAction(SIGINT, OnSignal);
  SetAction(SIGTERM, OnSignal);
  if (reloads) SetAction(SIGHUP, OnSignal);
  return true;
}

// The next signal number written into the pipe, or kStop; waits as long as it takes.
unsigned char NextSignal() {
  unsigned char signo = kStop;
  for (;;) {
    ssize_t n = ::read(gSignalPipe[0], &signo, 1);
    if (n == 1) return signo;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return kStop;
    // The pipe is non-blocking (so the handler never blocks): wait until it is readable.
    pollfd readable{.fd = gSignalPipe[0], .events = POLLIN, .revents = 0};
    ::poll(&readable, 1, -1);
  }
}

}  // namespace

std::string_view SignalDescription(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return "unknown signal";
  }
}

void HandleSignals(const std::function<void()>& exitAction,
                   const std::function<void()>& reloadAction) {
  unsigned char signo = NextSignal();
  while (signo == SIGHUP) {
    logger::Infof("service received signal: {}", SignalDescription(signo));
    if (reloadAction) reloadAction();
    signo = NextSignal();
  }
  // From now on the next SIGINT or SIGTERM ends the process at once, and a SIGHUP is ignored:
  // the stop is under way.
  SetAction(SIGINT, SIG_DFL);
  SetAction(SIGTERM, SIG_DFL);
  if (reloadAction) SetAction(SIGHUP, SIG_IGN);
  if (signo == kStop) return;

  logger::Infof("service received signal: {}", SignalDescription(signo));
  exitAction();
}

SignalWatcher::SignalWatcher(std::function<void()> exitAction, std::function<void()> reloadAction) {
  if (!Watch(static_cast<bool>(reloadAction))) return;
  thread_ = std::thread([exit = std::move(exitAction), reload = std::move(reloadAction)] {
    HandleSignals(exit, reload);
  });
}

SignalWatcher::~SignalWatcher() {
  if (!thread_.joinable()) return;
  // Wakes the thread if it still waits, then empties the pipe, so that a later watcher does not
  // take this stop for one of its own.
  (void)!::write(gSignalPipe[1], &kStop, 1);
  thread_.join();
  unsigned char rest;
  while (::read(gSignalPipe[0], &rest, 1) == 1) {
  }
}

}  // namespace kestrix::utils
