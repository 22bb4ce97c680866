// Serving one accepted connection, without a thread of its own: read a request, run its handler,
// write the reply in pieces, and go on while the connection is kept alive. All of it runs as
// completions on the server's I/O threads, one at a time per connection (a strand). The handler
// runs right there while another I/O thread is free for every other connection, so that a
// request costs no hand-over between threads; otherwise it goes to a handler thread.
//
//   http::StartConnection(ctx, std::move(socket), /*tls=*/nullptr, id);   // plain HTTP
//   http::StartConnection(ctx, std::move(socket), tlsContext, id);         // TLS
//
// Each phase has its limit: the TLS handshake and the first request must be read within the
// read timeout of the accept; a later request within the idle timeout of the last reply (to its
// first byte) and the read timeout from that byte; each piece of a reply within the write
// timeout. A connection that misses one is closed, and what it held (its reply buffer above
// all) goes with it. A chunk extension or trailer section past its limit gets 400, and the read
// buffer never grows past the largest of the header, chunk-line and trailer limits.
//
// Package-internal. The context must outlive the I/O threads and every connection.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>

#include "pkg/http/handler.hpp"
#include "pkg/http/log_throttle.hpp"
#include "pkg/http/server_options.hpp"
#include "pkg/http/server_state.hpp"
#include "pkg/http/worker_pool.hpp"

namespace kestrix::http {

// What every connection of one server uses; owned by the server.
struct ConnectionContext {
  const ServerOptions& options;
  const Handler& handler;
  ServerState& state;
  WorkerPool& workers;
  LogThrottle& handshakeLog;  // failed TLS handshakes
  // How many handlers may run on I/O threads at once: one I/O thread fewer than there are, so
  // that one is always free for every other connection. Taken when a handler starts there.
  std::atomic<size_t>& inlineHandlersLeft;
};

// Serves `socket`, admitted under `id` (ServerState::Admit), speaking TLS with `tls` unless it
// is null. The socket's executor must be a strand of its own. Counts the connection out when it
// ends. Never throws.
void StartConnection(ConnectionContext& ctx, boost::asio::ip::tcp::socket socket, TlsContextPtr tls,
                     uint64_t id);

}  // namespace kestrix::http
