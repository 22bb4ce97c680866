// The signal watcher: waits for SIGINT or SIGTERM and then runs an exit action once.
//
//   std::thread([&] { utils::HandleSignals([&] { server.Exit(); }); }).detach();
//
// Until HandleSignals is called the two signals keep their default action (they end the
// process at once). It handles one signal in its lifetime; a second SIGINT or SIGTERM after
// that ends the process by the signal's default action, so an operator can always cut a stop
// short. Call it once per process, from any thread.
#pragma once

#include <functional>
#include <string_view>

namespace kestrix::utils {

// `watching`, when given, is called as soon as the two signals are being watched, so that a
// caller that starts the watcher on a thread of its own can wait for that moment.
void HandleSignals(const std::function<void()>& exitAction,
                   const std::function<void()>& watching = {});

// The conventional description of a signal: "interrupt" for SIGINT, "terminated" for SIGTERM.
std::string_view SignalDescription(int signo);

}  // namespace kestrix::utils
