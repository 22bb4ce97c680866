#include "pkg/bpftrace/output_drain.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace kestrix::bpftrace {

namespace {

// Adds `fd` to the watch list `epoll` (level-triggered, for reading, and for one event only
// when `once`); -1 is never watched.
void Watch(int epoll, int fd, bool once = false) {
  if (epoll < 0 || fd < 0) return;
  epoll_event event{};
  event.events = EPOLLIN;
  if (once) event.events |= EPOLLONESHOT;
  event.data.fd = fd;
  (void)::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
}

void Unwatch(int epoll, int fd) {
  if (epoll < 0 || fd < 0) return;
  (void)::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
}

}  // namespace

OutputDrain::OutputDrain(LineReader& reader, LineHook dropped)
    : reader_(reader),
      dropped_(std::move(dropped)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (!wake_) epoll_.reset();  // without its wake-up the watch list could never be left
  Watch(epoll_.get(), wake_.get());
  // The writer exits once: its notice wakes the thread once, listener or not, and is then left
  // to whoever reads the output (the reader watches it too), so a listener that has not yet
  // read the end never keeps the thread going round.
  Watch(epoll_.get(), reader_.ExitedFd(), /*once=*/true);
  watchOutput(true);
  thread_ = std::thread([this] { run(); });
}

OutputDrain::~OutputDrain() { Join(); }

void OutputDrain::Join() {
  sync::MutexLock lock(joinMu_);
  if (thread_.joinable()) thread_.join();
}

void OutputDrain::watchOutput(bool on) {
  if (on) {
    Watch(epoll_.get(), reader_.PipeFd());
  } else {
    Unwatch(epoll_.get(), reader_.PipeFd());
  }
}

void OutputDrain::wakeThread() {
  if (!wake_) return;
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void OutputDrain::waitForOutput() {
  if (epoll_) {
    epoll_event events[3];
    int ready = 0;
    while ((ready = ::epoll_wait(epoll_.get(), events, 3, -1)) < 0 && errno == EINTR) {
    }
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.fd == reader_.ExitedFd()) {
        sync::MutexLock lock(mu_);
        writerExited_ = true;
      }
    }
  } else {
    reader_.WaitForOutput(wake_ ? wake_.get() : -1);
  }
  uint64_t count = 0;
  if (wake_) (void)!::read(wake_.get(), &count, sizeof count);
}

void OutputDrain::run() {
  for (;;) {
    bool wait = false;
    {
      sync::MutexLock lock(mu_);
      // Without a watch list to leave, the thread stands aside for a listener here.
      while (!epoll_ && listening_ && !ended_) changed_.Wait(lock);
      if (ended_) return;
      // Lines a listener's last read left behind are taken at once, and so is what the writer
      // left once it has exited (its notice is watched once): the reader tells the end. While
      // somebody listens the output is not watched (see Listen): the wait lasts until the
      // listener goes.
      wait = listening_ || (!reader_.HasLine() && !writerExited_);
    }
    if (wait) waitForOutput();
    {
      sync::MutexLock lock(mu_);
      if (ended_) return;
      if (listening_) continue;  // output for the listener, which reads it itself
      draining_ = true;
    }
    LineRead read = reader_.ReadLine(std::chrono::milliseconds(0));
    bool drop = false;
    {
      sync::MutexLock lock(mu_);
      if (read.status == LineRead::kEnd) {
        ended_ = true;
      } else if (read.status == LineRead::kLine && listening_) {
        // Read as the listener came: the start of its answer, maybe.
        first_ = read;
      } else if (read.status == LineRead::kLine) {
        ++droppedCount_;
        drop = true;
      }
    }
    if (drop && dropped_) dropped_(read.line);
    // A buffer grown for a large answer is given back while nobody listens.
    if (drop) reader_.Trim();
    sync::MutexLock lock(mu_);
    draining_ = false;
    changed_.NotifyAll();
    if (ended_) return;
  }
}

OutputDrain::Listening OutputDrain::Listen() {
  sync::MutexLock lock(mu_);
  listening_ = true;
  // The drain's thread stops watching the output without being woken: the listener's output
  // never wakes it, and it waits until the listener goes (or takes the line it is reading).
  watchOutput(false);
  return Listening(this);
}

LineRead OutputDrain::next(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    sync::MutexLock lock(mu_);
    // The drain's thread may be taking a line that came before the listener.
    while (draining_ && !ended_) {
      if (!changed_.WaitUntil(lock, deadline)) return {LineRead::kTimedOut, {}};
    }
    if (first_) return *std::exchange(first_, std::nullopt);
    if (ended_) return {LineRead::kEnd, {}};
  }
  // The reader is this thread's until it stops listening.
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  LineRead read = reader_.ReadLine(std::max(left, std::chrono::milliseconds(0)));
  if (read.status == LineRead::kEnd) {
    sync::MutexLock lock(mu_);
    ended_ = true;
    changed_.NotifyAll();
    wakeThread();  // which no longer watches the output, and ends
  }
  return read;
}

void OutputDrain::stopListening() {
  std::optional<LineRead> untaken;
  {
    sync::MutexLock lock(mu_);
    while (draining_ && !ended_) changed_.Wait(lock);
    untaken = std::exchange(first_, std::nullopt);
    if (untaken) ++droppedCount_;
  }
  // A line read for the listener but never taken goes as one that came while nobody listened.
  if (untaken && dropped_) dropped_(untaken->line);
  // A buffer grown for a large answer is given back once the answer is over.
  reader_.Trim();
  // Lines left in the reader are for the drain's thread; so is output still in the pipe, which
  // wakes it as soon as it is watched again.
  const bool left = reader_.HasLine();
  sync::MutexLock lock(mu_);
  listening_ = false;
  watchOutput(true);
  changed_.NotifyAll();
  if (left || writerExited_ || !epoll_) wakeThread();
}

size_t OutputDrain::TakeDroppedCount() {
  sync::MutexLock lock(mu_);
  return std::exchange(droppedCount_, 0);
}

OutputDrain::Listening::~Listening() {
  if (drain_ != nullptr) drain_->stopListening();
}

OutputDrain::Listening::Listening(Listening&& other) noexcept
    : drain_(std::exchange(other.drain_, nullptr)) {}

LineRead OutputDrain::Listening::Next(std::chrono::milliseconds timeout) {
  return drain_->next(timeout);
}

}  // namespace kestrix::bpftrace
