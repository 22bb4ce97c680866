// Reads bpftrace's output all the time, so that bpftrace never blocks writing it: a script that
// prints between scrapes would otherwise fill the pipe, block in its write, and lose events while
// nobody reads. A collection listens from just before its signal to its end; the lines that come
// while nobody listens are counted, shown to a hook (which may find lost-event reports among
// them), and dropped.
//
//   OutputDrain drain(reader, [](std::string_view line) { ... });   // starts reading
//   {
//     OutputDrain::Listening answer = drain.Listen();                // before the signal
//     process.SendSigusr1();
//     LineRead r = answer.Next(std::chrono::seconds(5));             // one line of the answer
//   }                                                                 // no longer listening
//
// While a collection listens, the reader is its own: the listener reads the pipe itself, so that
// an answer reaches the collection's thread without a hand-over between threads. The drain's
// thread waits for output without touching the reader and takes it only while nobody listens, so
// a listener never waits for that thread to wake; and it stops watching the output while somebody
// listens, so that an answer wakes the listener alone. A line the drain's thread read just as the
// listener came is the listener's first. A line stays where the reader read it
// (no copy, however long) until the listener asks for the next one or stops listening. The
// drain's thread ends when the reader reports the end of the output (bpftrace has ended), to
// it or to a listener: its owner ends bpftrace before it joins or destroys the drain. A Listening
// must not outlive its drain. One listener at a time; Listen, Next and TakeDroppedCount are safe
// from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "pkg/bpftrace/line_reader.hpp"
#include "pkg/sync/cond_var.hpp"
#include "pkg/sync/mutex.hpp"
#include "pkg/sys/fd.hpp"

namespace kestrix::bpftrace {

class OutputDrain {
 public:
  using LineHook = std::function<void(std::string_view line)>;

  // Starts reading `reader`, which must outlive the drain. `dropped` sees each line that no
  // listener takes, on the drain's thread.
  OutputDrain(LineReader& reader, LineHook dropped);
  // Waits for the drain's thread, as Join does.
  ~OutputDrain();
  OutputDrain(const OutputDrain&) = delete;
  OutputDrain& operator=(const OutputDrain&) = delete;

  // One listener's turn: the lines read from its start until it goes.
  class Listening {
   public:
    ~Listening();
    Listening(Listening&& other) noexcept;
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;
    Listening& operator=(Listening&&) = delete;

    // The next line, waiting at most `timeout`: kLine (valid until the next call or the end of
    // listening), kEnd when the output has ended, kTimedOut.
    LineRead Next(std::chrono::milliseconds timeout);

   private:
    friend class OutputDrain;
    explicit Listening(OutputDrain* drain) : drain_(drain) {}
    OutputDrain* drain_;
  };

  // Starts listening. Precondition: nobody else listens.
  Listening Listen();

  // How many lines were dropped since the last call, for the log.
  size_t TakeDroppedCount();

  // Waits for the drain's thread, which ends with the output; a listener then sees the end.
  // Idempotent; the drain stays usable for listeners.
  void Join();

 private:
  void run();
  LineRead next(std::chrono::milliseconds timeout);
  void stopListening();
  // Whether the drain's thread watches the pipe.
  void watchOutput(bool on) KESTRIX_REQUIRES(mu_);
  // Waits until something watched is ready, or the thread is woken.
  void waitForOutput();
  void wakeThread();

  LineReader& reader_;
  LineHook dropped_;
  // Readable when the drain's thread has something to do that the output does not show: lines
  // a listener left in the reader, the end of the output a listener met.
  sys::UniqueFd wake_;
  // What the drain's thread waits on: `wake_`, and the output while nobody listens. Changed from
  // the listener's side, so that a listener's output never wakes that thread. None when the
  // system gave none: the thread then watches the output always and stands aside on `changed_`.
  sys::UniqueFd epoll_;

  sync::Mutex mu_;
  sync::CondVar changed_;
  bool listening_ KESTRIX_GUARDED_BY(mu_) = false;
  // The drain's thread uses the reader (reads, or shows a line to the hook), which it does only
  // while nobody listens; a listener that came meanwhile waits for it before reading.
  bool draining_ KESTRIX_GUARDED_BY(mu_) = false;
  bool ended_ KESTRIX_GUARDED_BY(mu_) = false;  // the output has ended
  // The writer's exit notice has come: what is left is read without waiting for the pipe.
  bool writerExited_ KESTRIX_GUARDED_BY(mu_) = false;
  // A line the drain's thread read once the listener had come: the listener's first.
  std::optional<LineRead> first_ KESTRIX_GUARDED_BY(mu_);
  size_t droppedCount_ KESTRIX_GUARDED_BY(mu_) = 0;
  sync::Mutex joinMu_;  // serialises Join
  std::thread thread_;  // started once the fields above exist
};

}  // namespace kestrix::bpftrace
