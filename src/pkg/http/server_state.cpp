#include "pkg/http/server_state.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kestrix::http {

ServerState::ServerState(Handler h)
    : handler(std::move(h)), wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ServerState::~ServerState() {
  if (wakeFd >= 0) ::close(wakeFd);
}

void ServerState::BeginShutdown() {
  {
    std::scoped_lock lock(mu);
    if (closing) return;
    closing = true;
  }
  if (wakeFd >= 0) {
    uint64_t one = 1;
    // The counter is never read back, so it stays readable for every later poll().
    (void)!::write(wakeFd, &one, sizeof one);
  }
  changed.notify_all();
}

bool ServerState::Closing() const {
  std::scoped_lock lock(mu);
  return closing;
}

void ServerState::ConnectionStarted() {
  std::scoped_lock lock(mu);
  ++connections;
}

void ServerState::ConnectionEnded() {
  {
    std::scoped_lock lock(mu);
    --connections;
  }
  changed.notify_all();
}

Wake WaitReadable(const ServerState& state, int fd, int timeoutMs) {
  for (;;) {
    pollfd fds[2] = {{state.wakeFd, POLLIN, 0}, {fd, POLLIN, 0}};
    int ready = ::poll(fds, 2, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;  // a signal; the timeout restarts, harmlessly
    if (ready < 0 || (fds[0].revents & POLLIN) != 0) return Wake::kClosing;
    if (ready == 0) return Wake::kTimeout;
    return Wake::kReady;
  }
}

}  // namespace kestrix::http
