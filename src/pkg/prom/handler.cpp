#include "pkg/prom/handler.hpp"

#include <string>

#include "pkg/prom/encoder.hpp"
#include "pkg/prom/gzip.hpp"
#include "pkg/prom/negotiation.hpp"

namespace kestrix::prom {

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

void Serve(Registry& registry, http::ResponseWriter& w, const http::Request& r) {
  Gathering g = registry.Gather();
  if (g.err) {
    ServeError(w, g.err);
    return;
  }

  Negotiated n = NegotiateFormat(r.Header("Accept"));
  std::vector<std::string_view> codings = r.HeaderValues("Accept-Encoding");
  bool gzip = NegotiateEncoding(codings) == ContentEncoding::kGzip;

  // The whole body is built before anything is sent, so a failure can still become a 500.
  std::string body;
  if (auto err = Encode(g, n.format, n.scheme, body)) {
    ServeError(w, err);
    return;
  }
  if (gzip) {
    std::string compressed;
    if (auto err = Gzip(body, compressed)) {
      ServeError(w, err);
      return;
    }
    body.swap(compressed);
  }

  w.SetHeader("Content-Type", ContentType(n));
  if (gzip) w.SetHeader("Content-Encoding", "gzip");
  w.WriteHeader(kStatusOK);
  // A client that went away gets the rest of nothing; there is no one left to tell.
  (void)w.Write(body);
}

}  // namespace

http::Handler HandlerFor(Registry& registry) {
  return [&registry](http::ResponseWriter& w, const http::Request& r) { Serve(registry, w, r); };
}

}  // namespace kestrix::prom
