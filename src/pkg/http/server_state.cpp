/*
 * Keeps an HTTP server's shutdown flag, accept-loop state and connection count under one mutex. A
 * connection goes through Admit, Register and ConnectionEnded in that order. Shutdown sets the
 * flag with BeginShutdown, then WaitDrained sleeps until the endings signalled through the
 * condition variable leave nothing open.
 */
#include "pkg/http/server_state.hpp"

#include <utility>

namespace kestrix::http {

std::vector<std::shared_ptr<ConnectionControl>> ServerState::BeginShutdown() {
  std::vector<std::shared_ptr<ConnectionControl>> open;
  {
    sync::MutexLock lock(mu_);
    if (closing_) return open;
    closing_ = true;
    open.reserve(live_.size());
    for (const auto& [id, weak] : live_) {
      // Moved out, not dropped here: a last reference released under the lock would run a
      // destructor that calls ConnectionEnded, which needs mu_.
      if (std::shared_ptr<ConnectionControl> c = weak.lock()) open.push_back(std::move(c));
    }
  }
  changed_.NotifyAll();
  return open;
}

bool ServerState::Closing() const {
  sync::MutexLock lock(mu_);
  return closing_;
}

std::optional<uint64_t> ServerState::Admit(size_t maxConnections) {
  sync::MutexLock lock(mu_);
  if (maxConnections != 0 && connections_ >= maxConnections) return std::nullopt;
  ++connections_;
  return nextId_++;
}

bool ServerState::Register(uint64_t id, std::weak_ptr<ConnectionControl> connection) {
  sync::MutexLock lock(mu_);
  // Shares the lock with BeginShutdown's snapshot, so a connection is either in that list or
  // refused here.
  if (closing_) return false;
  live_.emplace(id, std::move(connection));
  return true;
}

void ServerState::ConnectionEnded(uint64_t id) {
  {
    sync::MutexLock lock(mu_);
    // Erases nothing if Register refused the id; Admit's count must still be undone.
    live_.erase(id);
    --connections_;
  }
  changed_.NotifyAll();
}

size_t ServerState::Connections() const {
  sync::MutexLock lock(mu_);
  return connections_;
}

bool ServerState::StartListening() {
  sync::MutexLock lock(mu_);
  if (closing_) return false;
  listening_ = true;
  return true;
}

void ServerState::StopListening(errors::Error result) {
  {
    sync::MutexLock lock(mu_);
    listening_ = false;
    listenResult_ = std::move(result);
  }
  changed_.NotifyAll();
}

errors::Error ServerState::WaitListeningStopped() {
  sync::MutexLock lock(mu_);
  while (listening_) changed_.Wait(lock);
  return listenResult_;
}

bool ServerState::WaitDrained(std::chrono::steady_clock::time_point deadline) {
  sync::MutexLock lock(mu_);
  while ((listening_ || connections_ != 0) && changed_.WaitUntil(lock, deadline)) {
  }
  // Tested afresh, so draining right at the deadline still counts.
  return !listening_ && connections_ == 0;
}

}  // namespace kestrix::http
