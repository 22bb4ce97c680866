// Serving a request: the middleware list runs first, in order; a middleware that fails the
// request has written the whole reply, so nothing after it runs; then the router.
#include "internal/server/server.hpp"

namespace kestrix::server {

namespace {
constexpr int kNotFound = 404;
}  // namespace

void Server::Use(HandlerFunc handler) { handlers_.push_back(std::move(handler)); }

Request Server::createRequest(http::ResponseWriter& w, const http::Request& r) const {
  return Request{.Request = r, .ResponseWriter = w, .Error = {}, .handlers = handlers_};
}

void Server::ServeHTTP(http::ResponseWriter& w, const http::Request& r) {
  if (!handlers_.empty()) {
    Request request = createRequest(w, r);
    for (const HandlerFunc& handler : request.handlers) {
      handler(request);
      if (request.Error) return;
    }
  }
  if (!router_) {
    // No routes yet: set-up has not reached them.
    http::PlainError(w, "404 page not found", kNotFound);
    return;
  }
  router_(w, r);
}

}  // namespace kestrix::server
