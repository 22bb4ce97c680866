// A plain HTTP/1.0 and HTTP/1.1 server: one thread per connection, keep-alive, every method
// served alike, HEAD answered without a body, and a graceful shutdown with a deadline.
//
//   http::Server server("127.0.0.1:8080", handler);
//   std::thread t([&] { errors::Error err = server.ListenAndServe(); });   // blocks
//   errors::Error err = server.Shutdown(std::chrono::steady_clock::now() + 1s);
//
// ListenAndServe (once) and Shutdown may be called from different threads. Connection threads
// share the server's state, not the Server object, so the object may be destroyed while a
// connection that outlived a shutdown deadline still finishes its request; destroying it
// shuts the server down first without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/errors/error.hpp"
#include "pkg/http/handler.hpp"

namespace kestrix::http {

// What ListenAndServe returns after Shutdown: the server was closed, which is no failure.
const errors::Error& ErrServerClosed();
// What Shutdown returns when connections were still busy at the deadline.
const errors::Error& ErrDeadlineExceeded();

class Server {
 public:
  // `address` is "host:port"; an empty host means every interface, port 0 any free port.
  Server(std::string address, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves until Shutdown; returns ErrServerClosed() then, or the error that
  // kept it from listening (address in use, malformed address, unknown host).
  errors::Error ListenAndServe();

  // Closes the listener at once, then closes connections as they become idle until none is
  // left (no error) or the deadline passes (ErrDeadlineExceeded()).
  errors::Error Shutdown(std::chrono::steady_clock::time_point deadline);

  // The port the listener is bound to (the chosen one for port 0); 0 until it listens.
  uint16_t LocalPort() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrix::http
