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
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "pkg/errors/error.hpp"
#include "pkg/sync/cond_var.hpp"
#include "pkg/sync/mutex.hpp"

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
  mutable sync::Mutex mu_;
  sync::CondVar changed_;  // signalled when any member below changes
  bool closing_ KESTRIX_GUARDED_BY(mu_) = false;
  bool listening_ KESTRIX_GUARDED_BY(mu_) = false;
  // What the ended accept loop returned.
  errors::Error listenResult_ KESTRIX_GUARDED_BY(mu_);
  size_t connections_ KESTRIX_GUARDED_BY(mu_) = 0;
  uint64_t nextId_ KESTRIX_GUARDED_BY(mu_) = 0;
  std::unordered_map<uint64_t, std::weak_ptr<ConnectionControl>> live_ KESTRIX_GUARDED_BY(mu_);
};

}  // namespace kestrix::http
