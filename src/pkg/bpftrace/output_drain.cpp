#include "pkg/bpftrace/output_drain.hpp"

#include <utility>

namespace kestrix::bpftrace {

OutputDrain::OutputDrain(LineReader& reader, LineHook dropped)
    : reader_(reader), dropped_(std::move(dropped)), thread_([this] { run(); }) {}

OutputDrain::~OutputDrain() { Join(); }

void OutputDrain::Join() {
  sync::MutexLock lock(joinMu_);
  if (thread_.joinable()) thread_.join();
}

void OutputDrain::run() {
  for (;;) {
    LineRead read = reader_.ReadLine();
    {
      sync::MutexLock lock(mu_);
      if (read.status != LineRead::kLine) {
        ended_ = true;
        changed_.NotifyAll();
        return;
      }
      if (listening_) {
        line_ = read;
        offered_ = true;
        taken_ = false;
        changed_.NotifyAll();
        // The line lies in the reader's buffer: nothing more is read until the listener is done
        // with it.
        while (offered_) changed_.Wait(lock);
        if (taken_) {
          // A buffer grown for a large answer is given back once the answer is over.
          if (!listening_) reader_.Trim();
          continue;
        }
        // The listener stopped before it took the line: it goes as one nobody listened for.
      }
      ++droppedCount_;
    }
    if (dropped_) dropped_(read.line);
    // A buffer grown for a large answer is given back while nobody listens.
    reader_.Trim();
  }
}

void OutputDrain::releaseLocked() {
  if (!handedOut_) return;
  handedOut_ = false;
  offered_ = false;
  changed_.NotifyAll();
}

OutputDrain::Listening OutputDrain::Listen() {
  sync::MutexLock lock(mu_);
  listening_ = true;
  return Listening(this);
}

LineRead OutputDrain::next(std::chrono::milliseconds timeout) {
  sync::MutexLock lock(mu_);
  if (handedOut_) {
    // While a line is out, the drain's thread waits and the reader is the listener's: a line
    // the reader holds already is taken here, without two threads trading it. The drain's
    // thread reads only when the buffer has no whole line left.
    LineRead buffered = reader_.ReadBuffered();
    if (buffered.status == LineRead::kLine) {
      line_ = buffered;
      return line_;
    }
  }
  releaseLocked();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!offered_ && !ended_ && changed_.WaitUntil(lock, deadline)) {
  }
  if (!offered_ && !ended_) return {LineRead::kTimedOut, {}};
  if (offered_) {
    handedOut_ = true;
    taken_ = true;
    return line_;
  }
  return {LineRead::kEnd, {}};
}

void OutputDrain::stopListening() {
  sync::MutexLock lock(mu_);
  listening_ = false;
  releaseLocked();
  // A line offered but never taken goes as one that came while nobody listened.
  if (offered_) {
    offered_ = false;
    changed_.NotifyAll();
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
