// A server under test: ListenAndServe on a thread of its own, shut down and joined with the
// test; and a handler that blocks until the test releases it. Every wait is bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/http/server.hpp"

namespace kestrix::http::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr auto kServerWait = 5s;

class RunningServer {
 public:
  explicit RunningServer(Handler handler, std::string address = "127.0.0.1:0",
                         ServerOptions options = {})
      : server_(std::move(address), std::move(handler), std::move(options)) {
    result_ = std::async(std::launch::async, [this] { return server_.ListenAndServe(); });
    const auto until = Clock::now() + kServerWait;
    while (server_.LocalPort() == 0 && Clock::now() < until &&
           result_.wait_for(1ms) != std::future_status::ready) {
    }
  }
  RunningServer(Handler handler, ServerOptions options)
      : RunningServer(std::move(handler), "127.0.0.1:0", std::move(options)) {}
  ~RunningServer() {
    (void)server_.Shutdown(Clock::now() + kServerWait);
    if (result_.valid()) result_.wait_for(kServerWait);
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  uint16_t port() const { return server_.LocalPort(); }
  Server& server() { return server_; }

  // What ListenAndServe returned, waiting boundedly; an error if it has not returned.
  errors::Error Result() {
    if (result_.wait_for(kServerWait) != std::future_status::ready) {
      return errors::Error("ListenAndServe did not return");
    }
    return result_.get();
  }

 private:
  Server server_;
  std::future<errors::Error> result_;
};

// Waits up to `wait` for `done`; whether it came true.
template <typename Pred>
bool Eventually(Pred done, std::chrono::milliseconds wait = kServerWait) {
  const auto until = Clock::now() + wait;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A handler that blocks until released; it holds its state by shared_ptr, since its thread
// may still run when a test has ended its part.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;        // guarded by mu
  bool released = false;  // guarded by mu

  bool WaitEntered(int count = 1) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kServerWait, [&] { return entered >= count; });
  }
  void Release() {
    {
      std::scoped_lock lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

inline Handler Blocking(std::shared_ptr<Gate> gate) {
  return [gate](ResponseWriter& w, const Request&) {
    std::unique_lock lock(gate->mu);
    ++gate->entered;
    gate->cv.notify_all();
    gate->cv.wait_for(lock, 2 * kServerWait, [&] { return gate->released; });
    (void)w.Write("done");
  };
}

}  // namespace kestrix::http::testing
