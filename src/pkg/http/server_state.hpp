// What the acceptor, the connections and Shutdown share for one HTTP server: whether it is
// closing, whether it still listens, and the open connections, counted against the cap and
// reachable so that a shutdown can close the idle ones.
//
//   std::optional<uint64_t> id = state.Admit(options.maxConnections);   // at accept
//   state.Register(*id, connection);                                   // once it exists
//   ...
//   state.ConnectionEnded(*id);                                        // in its destructor
//
// Package-internal. Safe from any thread; the members say what guards them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "pkg/errors/error.hpp"

namespace kestrix::http {

// What a shutdown may do to a connection it does not own.
class ConnectionControl {
 public:
  virtual ~ConnectionControl() = default;
  // Closes the connection if it is waiting for a request (or still in its TLS handshake, or
  // lingering after its last reply); a busy one finishes its request and closes then. Returns
  // at once: the work is done on the connection's own strand.
  virtual void CloseIfIdle() = 0;
};

class ServerState {
 public:
  ServerState() = default;
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  // Marks the server as closing; the connections open now, for the caller to close the idle
  // ones. Later calls return none.
  std::vector<std::shared_ptr<ConnectionControl>> BeginShutdown();
  bool Closing() const;

  // Counts a new connection in and gives it an id; none when `maxConnections` (0: no cap) are
  // open already.
  std::optional<uint64_t> Admit(size_t maxConnections);
  // Makes an admitted connection reachable by BeginShutdown; false when the server is closing
  // already, in which case the caller closes it itself.
  bool Register(uint64_t id, std::weak_ptr<ConnectionControl> connection);
  // Counts a connection out.
  void ConnectionEnded(uint64_t id);
  size_t Connections() const;

  // The accept loop's start and end; ListenAndServe waits for the end and returns its result.
  // Starting fails (false) when the server is closing already.
  bool StartListening();
  void StopListening(errors::Error result);
  errors::Error WaitListeningStopped();

  // Waits until the accept loop has ended and no connection is left, or the deadline passes;
  // whether it got there.
  bool WaitDrained(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;  // signalled when any member below changes
  bool closing_ = false;             // guarded by mu_
  bool listening_ = false;           // guarded by mu_
  errors::Error listenResult_;       // guarded by mu_; what the ended accept loop returned
  size_t connections_ = 0;           // guarded by mu_
  uint64_t nextId_ = 0;              // guarded by mu_
  std::unordered_map<uint64_t, std::weak_ptr<ConnectionControl>> live_;  // guarded by mu_
};

}  // namespace kestrix::http
