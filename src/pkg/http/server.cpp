#include "pkg/http/server.hpp"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <thread>
#include <utility>

#include "pkg/http/connection.hpp"
#include "pkg/http/listener.hpp"
#include "pkg/http/server_state.hpp"
#include "pkg/logger/logger.hpp"

namespace kestrix::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// After an accept failure that may pass (out of descriptors or memory), wait this long
// before the next try, doubling up to the maximum.
constexpr int kFirstAcceptBackoffMs = 5;
constexpr int kMaxAcceptBackoffMs = 1000;

enum class AcceptFailure {
  kRetry,    // nothing to accept after all, or the client gave up: try again at once
  kBackoff,  // out of descriptors or memory, which may pass: try again after a pause
  kFatal,    // the listener is broken
};

AcceptFailure ClassifyAcceptError(const boost::system::error_code& ec) {
  if (ec == asio::error::would_block || ec == asio::error::try_again ||
      ec == asio::error::interrupted || ec == asio::error::connection_aborted) {
    return AcceptFailure::kRetry;
  }
  if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
      ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system) {
    return AcceptFailure::kBackoff;
  }
  return AcceptFailure::kFatal;
}

}  // namespace

const errors::Error& ErrServerClosed() {
  static const errors::Error err("http: Server closed");
  return err;
}

const errors::Error& ErrDeadlineExceeded() {
  static const errors::Error err("context deadline exceeded");
  return err;
}

struct Server::Impl {
  std::string address;
  std::shared_ptr<ServerState> state;
};

Server::Server(std::string address, Handler handler)
    : impl_(std::make_unique<Impl>(
          Impl{std::move(address), std::make_shared<ServerState>(std::move(handler))})) {}

Server::~Server() { impl_->state->BeginShutdown(); }

uint16_t Server::LocalPort() const { return impl_->state->port.load(); }

errors::Error Server::ListenAndServe() {
  std::shared_ptr<ServerState> state = impl_->state;
  const std::string address = impl_->address;
  if (state->Closing()) return ErrServerClosed();
  if (state->wakeFd < 0) return errors::Error("http: cannot create the shutdown event");

  errors::Result<tcp::acceptor> listened = Listen(address, state->io);
  if (!listened.ok()) return listened.error();
  tcp::acceptor acceptor = std::move(listened).value();
  boost::system::error_code ec;
  // poll() says when to accept; a connection reset in between must not block the loop.
  acceptor.non_blocking(true, ec);
  {
    // A Shutdown that came while the socket was being opened wins: nothing is served.
    std::scoped_lock lock(state->mu);
    if (state->closing) {
      acceptor.close(ec);
      return ErrServerClosed();
    }
    state->listening = true;
  }
  state->port.store(acceptor.local_endpoint(ec).port());

  errors::Error result = ErrServerClosed();
  int backoffMs = 0;
  for (;;) {
    if (backoffMs > 0 && WaitReadable(*state, -1, backoffMs) == Wake::kClosing) break;
    if (WaitReadable(*state, acceptor.native_handle()) == Wake::kClosing) {
      if (!state->Closing()) result = errors::Error("http: waiting for connections failed");
      break;
    }
    tcp::socket socket(state->io);
    acceptor.accept(socket, ec);
    if (ec) {
      AcceptFailure failure = ClassifyAcceptError(ec);
      if (failure == AcceptFailure::kFatal) {
        result = errors::Errorf("accept tcp {}: {}", address, ec.message());
        break;
      }
      if (failure == AcceptFailure::kBackoff) {
        backoffMs =
            backoffMs == 0 ? kFirstAcceptBackoffMs : std::min(backoffMs * 2, kMaxAcceptBackoffMs);
        logger::Errorf("http: Accept error: {}; retrying in {}ms", ec.message(), backoffMs);
      }
      continue;
    }
    backoffMs = 0;
    state->ConnectionStarted();
    try {
      std::thread(ServeConnection, state, std::move(socket)).detach();
    } catch (const std::exception& e) {
      // No thread for this connection: drop it (the socket closes with the failed call).
      state->ConnectionEnded();
      logger::Errorf("http: cannot start a connection thread: {}", e.what());
    }
  }

  acceptor.close(ec);
  {
    std::scoped_lock lock(state->mu);
    state->listening = false;
  }
  state->changed.notify_all();
  return result;
}

errors::Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  ServerState& state = *impl_->state;
  state.BeginShutdown();
  // Idle connections and the listener close on their own once woken; busy connections close
  // after their reply. Wait for all of it, but never past the deadline.
  std::unique_lock lock(state.mu);
  bool done = state.changed.wait_until(lock, deadline,
                                       [&] { return !state.listening && state.connections == 0; });
  return done ? errors::Error() : ErrDeadlineExceeded();
}

}  // namespace kestrix::http
