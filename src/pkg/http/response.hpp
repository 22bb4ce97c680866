// The response writer a connection hands to its handler: it keeps the status, the header
// fields and the body in memory, and makes them one reply with Content-Length when the handler
// has returned. For HEAD the body is counted, not kept, and never sent.
//
//   http::BufferedResponse w(/*head=*/false);
//   handler(w, request);
//   http::Reply reply = w.Finish(request.version, keepAlive);   // then written in pieces
//   ...
//   memory::ReplyBuffers().Give(std::move(reply.body()));       // once written, or dropped
//
// Package-internal. Used by one thread at a time: the handler's, then the connection's.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/http/handler.hpp"

namespace kestrix::http {

// A reply as it goes on the wire; its body's buffer belongs to the pool of reply buffers.
using Reply = boost::beast::http::response<boost::beast::http::string_body>;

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

  // The reply in the request's HTTP version; 200 when the handler sent no status. `keepAlive`
  // false asks the client to close. The body moves into the reply (the writer keeps none); the
  // one who writes it gives its buffer back to the pool of reply buffers.
  Reply Finish(unsigned version, bool keepAlive);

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
