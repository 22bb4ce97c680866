// The response writer a connection hands to its handler: it keeps the status, the header
// fields and the body in memory, and sends them in one reply with Content-Length when the
// handler has returned. For HEAD the body is counted, not kept, and never sent.
//
//   http::BufferedResponse w(/*head=*/false);
//   handler(w, request);
//   if (auto err = w.Send(socket, request.version, keepAlive)) ...;
//
// Package-internal. Used by the one connection thread that serves the request.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/http/handler.hpp"

namespace kestrix::http {

class BufferedResponse final : public ResponseWriter {
 public:
  explicit BufferedResponse(bool head) : head_(head) {}
  // Gives the body's buffer back to the pool of reply buffers.
  ~BufferedResponse() override;
  BufferedResponse(const BufferedResponse&) = delete;
  BufferedResponse& operator=(const BufferedResponse&) = delete;

  void SetHeader(std::string_view name, std::string_view value) override;
  void DelHeader(std::string_view name) override;
  void WriteHeader(int status) override;
  errors::Error Write(std::string_view body) override;
  // Takes the buffer of a body that is the first one written.
  errors::Error WriteOwned(std::string&& body) override;

  // Whether the handler has sent its status (or any body).
  bool Started() const { return status_ != 0; }
  int Status() const { return status_ == 0 ? kDefaultStatus : status_; }

  // Sends the reply in the request's HTTP version; 200 when the handler sent no status.
  // `keepAlive` false asks the client to close. Fails when the connection fails.
  errors::Error Send(boost::asio::ip::tcp::socket& socket, unsigned version, bool keepAlive);

 private:
  static constexpr int kDefaultStatus = 200;

  boost::beast::http::fields fields_;
  int status_ = 0;
  bool head_;
  std::string body_;  // a large body comes from, and goes back to, the pool of reply buffers
  size_t bodySize_ = 0;
};

// The current time as an HTTP date: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate();

}  // namespace kestrix::http
