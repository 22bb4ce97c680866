// The signal watcher: waits on a thread of its own for SIGINT or SIGTERM, and then runs an exit
// action once; and, when given a reload action, runs it for every SIGHUP before that.
//
//   utils::SignalWatcher watcher([&] { server.Exit(); },      // watching from here on
//                                [&] { reloads.Request(); });
//   ...                                                        // the watcher's thread ends when
//                                                              // the object goes
//
// Until a watcher exists the signals keep their default action (they end the process at once).
// A watcher handles one exit signal in its lifetime; a second SIGINT or SIGTERM after that ends
// the process by the signal's default action, so an operator can always cut a stop short. The
// actions run on the watcher's thread, and a signal that comes meanwhile waits for them: the
// reload action only hands the reload to a thread of its own (see CoalescedTask), so that an
// exit signal is never held back by a reload. One watcher at a time per process; create and
// destroy it on one thread.
#pragma once

#include <functional>
#include <string_view>
#include <thread>

namespace kestrix::utils {

class SignalWatcher {
 public:
  // Starts watching; returns once the signals are being watched. When they cannot be (no pipe
  // for the handler), logs why at error and watches nothing.
  explicit SignalWatcher(std::function<void()> exitAction, std::function<void()> reloadAction = {});
  // Stops watching, if no signal has come, and waits for the watcher's thread.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  std::thread thread_;
};

// Blocks until SIGINT or SIGTERM arrives (logging "service received signal: <description>" at
// info and calling `exitAction`) or until a SignalWatcher asks it to stop (calling nothing);
// each SIGHUP before that logs the same and calls `reloadAction`. The signals must be watched
// already; SignalWatcher runs this on its thread.
void HandleSignals(const std::function<void()>& exitAction,
                   const std::function<void()>& reloadAction = {});

// The conventional description of a signal: "interrupt" for SIGINT, "terminated" for SIGTERM,
// "hangup" for SIGHUP.
std::string_view SignalDescription(int signo);

}  // namespace kestrix::utils
