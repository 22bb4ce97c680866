#include "pkg/prom/promhttp/handler.hpp"

#include <atomic>
#include <memory>
#include <string>

#include "pkg/memory/buffer_pool.hpp"
#include "pkg/prom/encoder.hpp"
#include "pkg/prom/gzip.hpp"
#include "pkg/prom/negotiation.hpp"

namespace kestrix::promhttp {

using namespace prom;  // the handler speaks only of the metrics library's types

namespace {

constexpr int kStatusOK = 200;
constexpr int kStatusInternalServerError = 500;
constexpr std::string_view kErrorPreamble = "An error has occurred while serving metrics:\n\n";

void ServeError(http::ResponseWriter& w, const errors::Error& err) {
  w.DelHeader("Content-Encoding");
  std::string text(kErrorPreamble);
  text.append(err.message());
  http::PlainError(w, text, kStatusInternalServerError);
}

// `lastBodyBytes`: the size of the handler's last body; the next one asks the pool of reply
// buffers for one that large.
void Serve(Registry& registry, std::atomic<size_t>& lastBodyBytes, http::ResponseWriter& w,
           const http::Request& r) {
  Gathering g = registry.Gather();
  if (g.err) {
    ServeError(w, g.err);
    return;
  }

  Negotiated n = NegotiateFormat(r.Header("Accept"));
  std::vector<std::string_view> codings = r.HeaderValues("Accept-Encoding");
  bool gzip = NegotiateEncoding(codings) == ContentEncoding::kGzip;

  // The whole body is built before anything is sent, so a failure can still become a 500. It
  // is built in a reply buffer, which the writer takes over and gives back once it is sent.
  std::string body = memory::ReplyBuffers().Take(lastBodyBytes.load(std::memory_order_relaxed));
  errors::Error err = Encode(g, n.format, n.scheme, body);
  registry.Recycle(std::move(g));
  lastBodyBytes.store(body.size(), std::memory_order_relaxed);
  if (!err && gzip) {
    std::string compressed = memory::ReplyBuffers().Take(body.size());
    err = Gzip(body, compressed);
    body.swap(compressed);
    memory::ReplyBuffers().Give(std::move(compressed));
  }
  if (err) {
    ServeError(w, err);
  } else {
    w.SetHeader("Content-Type", ContentType(n));
    if (gzip) w.SetHeader("Content-Encoding", "gzip");
    w.WriteHeader(kStatusOK);
    // A client that went away gets the rest of nothing; there is no one left to tell.
    (void)w.WriteOwned(std::move(body));
  }
  memory::ReplyBuffers().Give(std::move(body));
}

}  // namespace

http::Handler HandlerFor(Registry& registry) {
  auto lastBodyBytes = std::make_shared<std::atomic<size_t>>(0);
  return [&registry, lastBodyBytes](http::ResponseWriter& w, const http::Request& r) {
    Serve(registry, *lastBodyBytes, w, r);
  };
}

}  // namespace kestrix::promhttp
