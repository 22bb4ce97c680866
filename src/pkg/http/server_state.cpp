#include "pkg/http/server_state.hpp"

#include <utility>

namespace kestrix::http {

std::vector<std::shared_ptr<ConnectionControl>> ServerState::BeginShutdown() {
  std::vector<std::shared_ptr<ConnectionControl>> open;
  {
    std::scoped_lock lock(mu_);
    if (closing_) return open;
    closing_ = true;
    open.reserve(live_.size());
    for (const auto& [id, weak] : live_) {
      if (std::shared_ptr<ConnectionControl> c = weak.lock()) open.push_back(std::move(c));
    }
  }
  changed_.notify_all();
  return open;
}

bool ServerState::Closing() const {
  std::scoped_lock lock(mu_);
  return closing_;
}

std::optional<uint64_t> ServerState::Admit(size_t maxConnections) {
  std::scoped_lock lock(mu_);
  if (maxConnections != 0 && connections_ >= maxConnections) return std::nullopt;
  ++connections_;
  return nextId_++;
}

bool ServerState::Register(uint64_t id, std::weak_ptr<ConnectionControl> connection) {
  std::scoped_lock lock(mu_);
  if (closing_) return false;
  live_.emplace(id, std::move(connection));
  return true;
}

void ServerState::ConnectionEnded(uint64_t id) {
  {
    std::scoped_lock lock(mu_);
    live_.erase(id);
    --connections_;
  }
  changed_.notify_all();
}

size_t ServerState::Connections() const {
  std::scoped_lock lock(mu_);
  return connections_;
}

bool ServerState::StartListening() {
  std::scoped_lock lock(mu_);
  if (closing_) return false;
  listening_ = true;
  return true;
}

void ServerState::StopListening(errors::Error result) {
  {
    std::scoped_lock lock(mu_);
    listening_ = false;
    listenResult_ = std::move(result);
  }
  changed_.notify_all();
}

errors::Error ServerState::WaitListeningStopped() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !listening_; });
  return listenResult_;
}

bool ServerState::WaitDrained(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return changed_.wait_until(lock, deadline, [&] { return !listening_ && connections_ == 0; });
}

}  // namespace kestrix::http
