#include "pkg/bpftrace/output_drain.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace kestrix::bpftrace {

OutputDrain::OutputDrain(LineReader& reader, LineHook dropped)
    : reader_(reader),
      dropped_(std::move(dropped)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_([this] { run(); }) {}

OutputDrain::~OutputDrain() { Join(); }

void OutputDrain::Join() {
  sync::MutexLock lock(joinMu_);
  if (thread_.joinable()) thread_.join();
}

void OutputDrain::run() {
  for (;;) {
    bool wait = false;
    {
      sync::MutexLock lock(mu_);
      // The reader is the listener's for as long as it listens.
      while (listening_ && !ended_) changed_.Wait(lock);
      if (ended_) return;
      // Lines a listener's last read left behind are taken at once.
      wait = !reader_.HasLine();
    }
    if (wait) {
      // Waiting leaves the reader alone: a listener that comes meanwhile reads without waiting
      // for this thread.
      reader_.WaitForOutput(wake_ ? wake_.get() : -1);
      uint64_t count = 0;
      if (wake_) (void)!::read(wake_.get(), &count, sizeof count);
    }
    {
      sync::MutexLock lock(mu_);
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
  // Lines left in the reader are for the drain's thread, which may be waiting for the pipe.
  const bool left = reader_.HasLine();
  sync::MutexLock lock(mu_);
  listening_ = false;
  changed_.NotifyAll();
  if (left && wake_) {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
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
