// What the listener, the connection threads and Shutdown share for one HTTP server. Each of
// them holds it through a shared_ptr, so a connection thread that outlives its Server (busy
// past a shutdown deadline) still finds everything it uses.
//
// Shutdown is announced through `wakeFd`: an eventfd that becomes readable once and stays so,
// which every thread waiting in poll() for a new connection or a next request also watches.
// Package-internal. Safe to use from any thread; the fields say what guards them.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "pkg/http/handler.hpp"

namespace kestrix::http {

struct ServerState {
  explicit ServerState(Handler h);
  ~ServerState();
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  // Marks the server as closing and wakes every waiting thread. Idempotent.
  void BeginShutdown();
  bool Closing() const;

  // Counts a connection thread in and out, so that Shutdown knows when none is left.
  void ConnectionStarted();
  void ConnectionEnded();

  const Handler handler;
  boost::asio::io_context io;  // only the sockets' home; nothing runs it
  const int wakeFd;            // readable once shutting down; -1 when it could not be made,
                               // in which case ListenAndServe refuses to start
  std::atomic<uint16_t> port{0};

  mutable std::mutex mu;
  std::condition_variable changed;  // signalled when any field below changes
  bool closing = false;             // guarded by mu
  bool listening = false;           // guarded by mu
  int connections = 0;              // guarded by mu
};

enum class Wake { kReady, kClosing, kTimeout };

// Waits until `fd` is readable, hung up or failed (kReady), the server is closing (kClosing,
// which wins when both happen), or `timeoutMs` passes (kTimeout; -1 waits without limit).
// A negative `fd` only waits for closing or the timeout. Precondition: wakeFd >= 0.
Wake WaitReadable(const ServerState& state, int fd, int timeoutMs = -1);

}  // namespace kestrix::http
