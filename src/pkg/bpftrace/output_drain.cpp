#include "pkg/bpftrace/output_drain.hpp"

#include <utility>

namespace kestrix::bpftrace {

OutputDrain::OutputDrain(LineReader& reader, LineHook dropped)
    : reader_(reader), dropped_(std::move(dropped)), thread_([this] { run(); }) {}

OutputDrain::~OutputDrain() { Join(); }

void OutputDrain::Join() {
  std::scoped_lock lock(joinMu_);
  if (thread_.joinable()) thread_.join();
}

void OutputDrain::run() {
  for (;;) {
    LineRead read = reader_.ReadLine();
    std::unique_lock lock(mu_);
    if (read.status != LineRead::kLine) {
      ended_ = true;
      changed_.notify_all();
      return;
    }
    if (listening_) {
      line_ = read;
      offered_ = true;
      taken_ = false;
      changed_.notify_all();
      // The line lies in the reader's buffer: nothing more is read until the listener is done
      // with it.
      changed_.wait(lock, [this] { return !offered_; });
      if (taken_) {
        // A buffer grown for a large answer is given back once the answer is over.
        if (!listening_) reader_.Trim();
        continue;
      }
      // The listener stopped before it took the line: it goes as one nobody listened for.
    }
    ++droppedCount_;
    lock.unlock();
    if (dropped_) dropped_(read.line);
    // A buffer grown for a large answer is given back while nobody listens.
    reader_.Trim();
  }
}

void OutputDrain::releaseLocked() {
  if (!handedOut_) return;
  handedOut_ = false;
  offered_ = false;
  changed_.notify_all();
}

OutputDrain::Listening OutputDrain::Listen() {
  std::scoped_lock lock(mu_);
  listening_ = true;
  return Listening(this);
}

LineRead OutputDrain::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  releaseLocked();
  bool ready = changed_.wait_for(lock, timeout, [this] { return offered_ || ended_; });
  if (!ready) return {LineRead::kTimedOut, {}};
  if (offered_) {
    handedOut_ = true;
    taken_ = true;
    return line_;
  }
  return {LineRead::kEnd, {}};
}

void OutputDrain::stopListening() {
  std::scoped_lock lock(mu_);
  listening_ = false;
  releaseLocked();
  // A line offered but never taken goes as one that came while nobody listened.
  if (offered_) {
    offered_ = false;
    changed_.notify_all();
  }
}

size_t OutputDrain::TakeDroppedCount() {
  std::scoped_lock lock(mu_);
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
