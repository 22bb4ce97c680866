// The limits an HTTP server keeps every client to, and the hook that decides whether a new
// connection speaks TLS. A client that sends slowly, stops reading or opens connections without
// end costs a bounded amount of time, memory and descriptors, whatever it does.
//
//   http::ServerOptions options;
//   options.readTimeout = std::chrono::seconds(10);
//   options.maxConnections = 2048;
//   options.tls = [ctx] { return errors::Result<http::TlsContextPtr>(ctx); };  // or none
//   http::Server server("127.0.0.1:8080", handler, options);
//
// A plain value: copied into the server, which only reads it. The TLS hook is called from the
// server's I/O threads, possibly from two at once.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "pkg/errors/error.hpp"

namespace kestrix::http {

using TlsContextPtr = std::shared_ptr<boost::asio::ssl::context>;

// Run for each new connection: the TLS context to speak on it, none (a null pointer) for plain
// HTTP, or an error, in which case the connection is closed at once and the error logged. It
// runs on an I/O thread, so it should hand out a context it has ready rather than build one.
using TlsContextFunc = std::function<errors::Result<TlsContextPtr>()>;

struct ServerOptions {
  // Reading one whole request (line, header fields and body) from its first byte. The first
  // request of a connection counts from the moment it was accepted, TLS handshake included, so
  // a connection that never sends anything is dropped after this long too. Zero: no limit.
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(10);
  // A kept-alive connection waiting for the first byte of its next request. Zero: no limit.
  std::chrono::nanoseconds idleTimeout = std::chrono::minutes(2);
  // A reply that makes no progress for this long is dropped and its buffer freed; the timer
  // restarts with each piece the client takes. Zero: no limit.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(30);

  // Open connections; beyond it new ones are closed as soon as they are accepted. Zero: no cap.
  size_t maxConnections = 2048;
  // Threads that run handlers, made when needed and retired when idle; requests beyond it wait
  // for a free one. More than the concurrent requests any one route is allowed (see
  // LimitConcurrency), so that a slow route never holds every thread.
  size_t maxHandlerThreads = 64;
  // Threads that run the connections' reads, writes and timers. All but one may also run a
  // handler each, which may block; one is always left to the others.
  size_t ioThreads = 2;

  // The request line and header fields together; beyond: 400.
  size_t maxHeaderBytes = size_t{8} * 1024;
  // A request body; beyond: 413.
  size_t maxBodyBytes = size_t{1024} * 1024;
  // The extensions of one chunk of a chunked body; beyond: 400.
  size_t maxChunkExtensionBytes = 1024;
  // The trailer fields of a chunked body, with the last chunk's line; beyond: 400.
  size_t maxTrailerBytes = size_t{8} * 1024;

  // Whether, and how, a new connection speaks TLS; unset: every connection is plain HTTP.
  TlsContextFunc tls;
};

}  // namespace kestrix::http
