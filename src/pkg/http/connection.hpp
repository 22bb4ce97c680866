// Serving one accepted connection: read a request, run the handler, send the reply, and go
// on while the connection is kept alive. Runs on the connection's own thread.
//
//   std::thread(http::ServeConnection, state, std::move(socket)).detach();
//
// Idle between requests, the thread waits for the next request's first byte or for the
// server to close, whichever comes first; a busy one finishes its reply, then closes if the
// server is closing. Package-internal.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "pkg/http/server_state.hpp"

namespace kestrix::http {

// Serves until the client closes, a reply asks to close, the server closes, or the
// connection fails; closes the socket and counts the connection out. Never throws.
void ServeConnection(std::shared_ptr<ServerState> state, boost::asio::ip::tcp::socket socket);

}  // namespace kestrix::http
