#include "pkg/http/server.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/http/connection.hpp"
#include "pkg/http/listener.hpp"
#include "pkg/http/log_throttle.hpp"
#include "pkg/http/server_state.hpp"
#include "pkg/http/worker_pool.hpp"
#include "pkg/logger/logger.hpp"

namespace kestrix::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// After an accept failure that may pass (out of descriptors or memory), wait this long
// before the next try, doubling up to the maximum.
constexpr int kFirstAcceptBackoffMs = 5;
constexpr int kMaxAcceptBackoffMs = 1000;

// Handler threads kept however long they idle, and how long the others may idle.
constexpr size_t kKeptHandlerThreads = 2;
constexpr std::chrono::milliseconds kHandlerThreadIdle{5000};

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
  static const errors::Error err(errors::Code::kClosed, "http: Server closed");
  return err;
}

const errors::Error& ErrDeadlineExceeded() {
  static const errors::Error err(errors::Code::kDeadline, "context deadline exceeded");
  return err;
}

struct Server::Impl {
  Impl(std::string a, Handler h, ServerOptions o)
      : address(std::move(a)),
        handler(std::move(h)),
        options(std::move(o)),
        workers({.maxThreads = std::max<size_t>(1, options.maxHandlerThreads),
                 .keptThreads = kKeptHandlerThreads,
                 .retireAfter = kHandlerThreadIdle}) {}

  // Runs on the accept strand from here on.
  void Accept();
  void OnAccept(const boost::system::error_code& ec, tcp::socket socket);
  void Admit(tcp::socket socket);
  void CloseAcceptor();
  void EndAccepting(errors::Error result);

  void StartIoThreads();

  const std::string address;
  const Handler handler;
  const ServerOptions options;
  // Declared before the I/O context: connections its destruction lets go of still use them.
  ServerState state;
  LogThrottle refusedLog;    // connections over the cap
  LogThrottle tlsLog;        // the TLS hook's errors
  LogThrottle handshakeLog;  // failed TLS handshakes
  WorkerPool workers;
  // Every I/O thread but one may run a handler itself (see ConnectionContext).
  std::atomic<size_t> inlineHandlersLeft{std::max<size_t>(1, options.ioThreads) - 1};
  ConnectionContext context{.options = options,
                            .handler = handler,
                            .state = state,
                            .workers = workers,
                            .handshakeLog = handshakeLog,
                            .inlineHandlersLeft = inlineHandlersLeft};
  std::atomic<uint16_t> port{0};

  asio::io_context io;
  asio::strand<asio::io_context::executor_type> acceptStrand{io.get_executor()};
  // Only touched on the accept strand once ListenAndServe has handed it over.
  std::optional<tcp::acceptor> acceptor;
  asio::steady_timer backoff{acceptStrand};
  int backoffMs = 0;
  bool accepting = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  std::vector<std::thread> ioThreads;  // started by ListenAndServe, joined by ~Server
};

void Server::Impl::StartIoThreads() {
  if (!ioThreads.empty()) return;
  keepRunning.emplace(io.get_executor());
  const size_t count = std::max<size_t>(1, options.ioThreads);
  for (size_t i = 0; i < count; ++i) {
    ioThreads.emplace_back([this] {
      pthread_setname_np(pthread_self(), "http-io");  // so that the thread can be told apart
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {
          // Completions catch what they can; one that did not must not end the server.
          logger::Errorf("http: I/O thread: {}", e.what());
        }
      }
    });
  }
  workers.Start();
}

void Server::Impl::Accept() {
  acceptor->async_accept(
      asio::make_strand(io),
      asio::bind_executor(acceptStrand,
                          [this](const boost::system::error_code& ec, tcp::socket socket) {
                            OnAccept(ec, std::move(socket));
                          }));
}

void Server::Impl::OnAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (!accepting) return;
  if (state.Closing()) {
    EndAccepting(ErrServerClosed());
    return;
  }
  if (ec) {
    AcceptFailure failure = ClassifyAcceptError(ec);
    if (failure == AcceptFailure::kFatal) {
      EndAccepting(errors::Errorf("accept tcp {}: {}", address, ec.message()));
      return;
    }
    if (failure == AcceptFailure::kBackoff) {
      backoffMs =
          backoffMs == 0 ? kFirstAcceptBackoffMs : std::min(backoffMs * 2, kMaxAcceptBackoffMs);
      logger::Errorf("http: Accept error: {}; retrying in {}ms", ec.message(), backoffMs);
      backoff.expires_after(std::chrono::milliseconds(backoffMs));
      backoff.async_wait([this](const boost::system::error_code&) {
        if (!accepting) return;
        if (state.Closing()) {
          EndAccepting(ErrServerClosed());
        } else {
          Accept();
        }
      });
      return;
    }
    Accept();
    return;
  }
  backoffMs = 0;
  Admit(std::move(socket));
  Accept();
}

void Server::Impl::Admit(tcp::socket socket) {
  boost::system::error_code ignored;
  std::optional<uint64_t> id = state.Admit(options.maxConnections);
  if (!id) {
    socket.close(ignored);
    if (uint64_t skipped = 0; refusedLog.Allow(skipped)) {
      logger::Warnf(
          "http: {} connections are open, the most allowed; closing new ones at once ({} more "
          "closed since the last message)",
          options.maxConnections, skipped);
    }
    return;
  }
  TlsContextPtr tls;
  if (options.tls) {
    errors::Result<TlsContextPtr> chosen = errors::Error("the TLS hook failed");
    try {
      chosen = options.tls();
    } catch (const std::exception& e) {
      chosen = errors::Errorf("the TLS hook failed: {}", e.what());
    }
    if (!chosen.ok()) {
      socket.close(ignored);
      state.ConnectionEnded(*id);
      if (uint64_t skipped = 0; tlsLog.Allow(skipped)) {
        logger::Errorf(
            "http: closing a new connection: no TLS configuration: {} ({} more since the last "
            "message)",
            chosen.error(), skipped);
      }
      return;
    }
    tls = std::move(chosen).value();
  }
  StartConnection(context, std::move(socket), std::move(tls), *id);
}

void Server::Impl::CloseAcceptor() {
  boost::system::error_code ignored;
  backoff.cancel();
  if (acceptor && acceptor->is_open()) acceptor->close(ignored);
}

void Server::Impl::EndAccepting(errors::Error result) {
  accepting = false;
  CloseAcceptor();
  state.StopListening(std::move(result));
}

Server::Server(std::string address, Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(address), std::move(handler), std::move(options))) {}

Server::~Server() {
  Impl& s = *impl_;
  // Completions still queued or pending (the connections' above all) are dropped with the I/O
  // context, which lets go of each connection and so closes it.
  s.io.stop();
  for (std::thread& t : s.ioThreads) t.join();
  (void)s.state.BeginShutdown();
  // Handlers still running finish their work; what they hand back goes nowhere.
  s.workers.Stop();
}

uint16_t Server::LocalPort() const { return impl_->port.load(); }

size_t Server::OpenConnections() const { return impl_->state.Connections(); }
size_t Server::HandlerThreads() const { return impl_->workers.Threads(); }
size_t Server::PeakHandlerThreads() const { return impl_->workers.PeakThreads(); }

errors::Error Server::ListenAndServe() {
  Impl& s = *impl_;
  if (s.state.Closing()) return ErrServerClosed();

  errors::Result<tcp::acceptor> listened = Listen(s.address, s.io);
  if (!listened.ok()) return listened.error();
  tcp::acceptor acceptor = std::move(listened).value();
  boost::system::error_code ec;
  s.port.store(acceptor.local_endpoint(ec).port());
  // A Shutdown that came while the socket was being opened wins: nothing is served.
  if (!s.state.StartListening()) {
    acceptor.close(ec);
    return ErrServerClosed();
  }
  s.StartIoThreads();
  // The acceptor is the accept strand's from here on; a Shutdown from now on closes it there,
  // before or after this first step, and the loop ends either way.
  asio::post(s.acceptStrand, [&s, a = std::move(acceptor)]() mutable {
    s.acceptor.emplace(std::move(a));
    s.accepting = true;
    if (s.state.Closing()) {
      s.EndAccepting(ErrServerClosed());
    } else {
      s.Accept();
    }
  });
  return s.state.WaitListeningStopped();
}

errors::Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  {
    std::vector<std::shared_ptr<ConnectionControl>> open = s.state.BeginShutdown();
    asio::post(s.acceptStrand, [&s] { s.CloseAcceptor(); });
    for (const std::shared_ptr<ConnectionControl>& c : open) c->CloseIfIdle();
  }
  // Idle connections and the listener close at once; busy connections after their reply.
  return s.state.WaitDrained(deadline) ? errors::Error() : ErrDeadlineExceeded();
}

}  // namespace kestrix::http
