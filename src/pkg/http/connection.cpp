#include "pkg/http/connection.hpp"

#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "pkg/http/path.hpp"
#include "pkg/http/response.hpp"

namespace kestrix::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

constexpr unsigned kHttp10 = 10;
constexpr unsigned kHttp11 = 11;
constexpr int kInternalServerError = 500;

// A reply for a request that never reached a handler; the connection closes after it.
void SendRaw(tcp::socket& socket, std::string_view statusLine, std::string_view text) {
  std::string reply = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      statusLine, text.size(), text);
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(reply), ec);
}

void SendBadRequest(tcp::socket& socket) { SendRaw(socket, "400 Bad Request", "400 Bad Request"); }

// What a failed read means for the connection: the client left (close quietly), or it sent
// something that is not HTTP we serve (answer, then close).
enum class ReadFailure { kGone, kBadRequest, kTooLarge };

ReadFailure Classify(const beast::error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
    return ReadFailure::kGone;  // a socket error
  }
  switch (static_cast<bhttp::error>(ec.value())) {
    case bhttp::error::end_of_stream:
    case bhttp::error::partial_message:
      return ReadFailure::kGone;
    case bhttp::error::body_limit:
      return ReadFailure::kTooLarge;
    default:
      return ReadFailure::kBadRequest;
  }
}

// Reads one request; sends the error reply itself when the request is bad.
std::optional<bhttp::request<bhttp::string_body>> ReadRequest(tcp::socket& socket,
                                                              beast::flat_buffer& buffer) {
  bhttp::request_parser<bhttp::string_body> parser;
  beast::error_code ec;
  bhttp::read_header(socket, buffer, parser, ec);
  if (!ec && !parser.is_done() && parser.get().version() == kHttp11) {
    auto expect = parser.get().find(bhttp::field::expect);
    if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
      constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(socket, asio::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) return std::nullopt;
    }
  }
  if (!ec && !parser.is_done()) bhttp::read(socket, buffer, parser, ec);
  if (ec) {
    switch (Classify(ec)) {
      case ReadFailure::kGone:
        break;
      case ReadFailure::kBadRequest:
        SendBadRequest(socket);
        break;
      case ReadFailure::kTooLarge:
        SendRaw(socket, "413 Request Entity Too Large", "413 Request Entity Too Large");
        break;
    }
    return std::nullopt;
  }
  return parser.release();
}

// Builds the handler's view of a request; fails on a target that names no path.
errors::Result<Request> MakeRequest(const bhttp::request<bhttp::string_body>& message) {
  errors::Result<Target> target = ParseTarget(View(message.target()));
  if (!target.ok()) return target.error();
  Request request;
  request.method = std::string(View(message.method_string()));
  request.target = std::string(View(message.target()));
  request.path = std::move(target.value().path);
  request.rawQuery = std::move(target.value().rawQuery);
  request.version = message.version();
  request.headers.reserve(static_cast<size_t>(std::distance(message.begin(), message.end())));
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(View(field.name_string())),
                                 std::string(View(field.value())));
  }
  return request;
}

// Serves one request; returns whether the connection may carry another.
bool ServeOne(ServerState& state, tcp::socket& socket, beast::flat_buffer& buffer) {
  std::optional<bhttp::request<bhttp::string_body>> message = ReadRequest(socket, buffer);
  if (!message) return false;
  if (message->version() != kHttp10 && message->version() != kHttp11) {
    SendRaw(socket, "505 HTTP Version Not Supported", "unsupported protocol version");
    return false;
  }
  if (message->version() == kHttp11 && message->find(bhttp::field::host) == message->end()) {
    SendRaw(socket, "400 Bad Request", "400 Bad Request: missing required Host header");
    return false;
  }
  errors::Result<Request> request = MakeRequest(*message);
  if (!request.ok()) {
    SendBadRequest(socket);
    return false;
  }
  const Request& r = request.value();

  BufferedResponse w(r.method == "HEAD");
  if (r.path == "*") {
    // "OPTIONS *" asks about the server, not a resource: an empty success says enough.
    if (r.method != "OPTIONS") {
      SendBadRequest(socket);
      return false;
    }
  } else {
    try {
      state.handler(w, r);
    } catch (...) {
      // A handler that throws has broken its reply; the client gets a 500 if nothing was sent.
      if (w.Started()) return false;
      w.WriteHeader(kInternalServerError);
    }
  }
  // While the server closes, replies ask the client to close too.
  bool keepAlive = message->keep_alive() && !state.Closing();
  if (w.Send(socket, r.version, keepAlive)) return false;
  return keepAlive;
}

void Serve(ServerState& state, tcp::socket& socket) {
  beast::flat_buffer buffer;
  for (;;) {
    // Idle until the next request's first byte; bytes already buffered (a pipelined request)
    // make the connection busy at once.
    if (buffer.size() == 0 && WaitReadable(state, socket.native_handle()) != Wake::kReady) {
      return;
    }
    if (!ServeOne(state, socket, buffer)) return;
  }
}

// Closing with unread bytes from the client makes the kernel reset the connection, which can
// destroy a reply (a 400, say) the client has not read yet. So the sending side is shut first
// and what the client still sends is read and dropped until it closes, briefly.
void LingeringClose(const ServerState& state, tcp::socket& socket) {
  constexpr auto kLinger = std::chrono::milliseconds(250);
  const auto until = std::chrono::steady_clock::now() + kLinger;
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 4096> sink;
  while (!ec) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || WaitReadable(state, socket.native_handle(),
                                          static_cast<int>(left.count())) != Wake::kReady) {
      break;
    }
    if (socket.read_some(asio::buffer(sink), ec) == 0) break;
  }
  socket.close(ec);
}

}  // namespace

void ServeConnection(std::shared_ptr<ServerState> state, tcp::socket socket) {
  try {
    Serve(*state, socket);
  } catch (...) {
    // Nothing may leave a connection thread; the connection is simply dropped.
  }
  LingeringClose(*state, socket);
  state->ConnectionEnded();
}

}  // namespace kestrix::http
