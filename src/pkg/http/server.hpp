// An HTTP/1.0 and HTTP/1.1 server: keep-alive, every method served alike, HEAD answered without
// a body, limits that no client can exhaust, plain HTTP or TLS per connection, and a graceful
// shutdown with a deadline.
//
//   http::Server server("127.0.0.1:8080", handler, options);
//   std::thread t([&] { errors::Error err = server.ListenAndServe(); });   // blocks
//   errors::Error err = server.Shutdown(std::chrono::steady_clock::now() + 1s);
//   t.join();
//
// Connections cost no thread: a few I/O threads (ServerOptions::ioThreads) read, write and keep
// the time for all of them. A handler runs on the I/O thread that read its request while another
// I/O thread stays free for the rest (so a lone scrape is served without a hand-over between
// threads); beyond that, on a pool of worker threads of their own, made when needed up to
// ServerOptions::maxHandlerThreads. ListenAndServe starts both.
//
// ListenAndServe (once) and Shutdown may be called from different threads. The destructor ends
// everything the server started: it cuts the connections still open, waits for the handlers
// still running to return, and joins every thread. ListenAndServe must have returned by then.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/errors/error.hpp"
#include "pkg/http/handler.hpp"
#include "pkg/http/server_options.hpp"

namespace kestrix::http {

// What ListenAndServe returns after Shutdown: the server was closed, which is no failure
// (IsClosed).
const errors::Error& ErrServerClosed();
// What Shutdown returns when connections were still busy at the deadline (IsDeadline).
const errors::Error& ErrDeadlineExceeded();

class Server {
 public:
  // `address` is "host:port"; an empty host means every interface, port 0 any free port.
  Server(std::string address, Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves until Shutdown; returns ErrServerClosed() then, or the error that
  // kept it from listening (address in use, malformed address, unknown host) at once.
  errors::Error ListenAndServe();

  // Closes the listener at once and the idle connections with it; busy ones finish their
  // request and close after its reply. Returns when none is left (no error) or at the deadline
  // (ErrDeadlineExceeded()), leaving the busy ones to finish.
  errors::Error Shutdown(std::chrono::steady_clock::time_point deadline);

  // The port the listener is bound to (the chosen one for port 0); 0 until it listens.
  uint16_t LocalPort() const;

  // Connections open now, and handler threads alive now and at most; for tests and
  // diagnostics.
  size_t OpenConnections() const;
  size_t HandlerThreads() const;
  size_t PeakHandlerThreads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrix::http
