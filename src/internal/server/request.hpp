// The request middleware model: the per-request record handed to each middleware, and the
// middleware type. A middleware that rejects a request sets `Error` and writes the whole reply
// (usually through Fail); the server then stops there and routes nothing.
// A Request belongs to the one connection thread that serves it.
#pragma once

#include <functional>
#include <vector>

#include "pkg/errors/error.hpp"
#include "pkg/http/handler.hpp"

namespace kestrix::server {

struct Request;
using HandlerFunc = std::function<void(Request&)>;

struct Request {
  const http::Request& Request;
  http::ResponseWriter& ResponseWriter;
  errors::Error Error;
  const std::vector<HandlerFunc>& handlers;

  // Writes the failure reply from Error: Content-Type "text/html", the status, the text.
  // Precondition: Error is set.
  void Fail(int status);
};

}  // namespace kestrix::server
