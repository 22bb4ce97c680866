// `CoalescedTask`: runs a task on a thread of its own each time it is asked for, and merges the
// asks that come while it runs into one more run after it, however many they are. It is what
// SIGHUP asks of a reload: the thread that watches the signals only asks, so that it is free for
// the next signal, a SIGTERM among them; and a burst of SIGHUPs costs two reloads, not one each.
//
//   utils::CoalescedTask reloads([&server] { (void)server.Reload(); });
//   reloads.Request();   // returns at once; the task runs soon, on the task's thread
//   reloads.Request();   // while it runs: one more run after it, for this ask and any other
//
// Request is safe from any thread and never waits for the task. The destructor drops the asks
// not yet taken up and waits for the run under way, which the owner must be able to end soon.
#pragma once

#include <functional>
#include <thread>

#include "pkg/sync/cond_var.hpp"
#include "pkg/sync/mutex.hpp"

namespace kestrix::utils {

class CoalescedTask {
 public:
  // Starts the task's thread, which waits for the first ask.
  explicit CoalescedTask(std::function<void()> task);
  ~CoalescedTask();
  CoalescedTask(const CoalescedTask&) = delete;
  CoalescedTask& operator=(const CoalescedTask&) = delete;

  // Asks for a run: the task runs once more after whatever run is under way, however many asks
  // come before that one begins.
  void Request();

 private:
  void run();

  const std::function<void()> task_;
  sync::Mutex mu_;
  sync::CondVar changed_;
  bool requested_ KESTRIX_GUARDED_BY(mu_) = false;
  bool stopping_ KESTRIX_GUARDED_BY(mu_) = false;
  std::thread thread_;  // started once the fields above exist
};

}  // namespace kestrix::utils
