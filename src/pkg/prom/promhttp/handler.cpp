#include "pkg/prom/promhttp/handler.hpp"

#include <atomic>
#include <memory>
#include <string>

#include "pkg/memory/buffer_pool.hpp"
#include "pkg/prom/encoder.hpp"
#include "pkg/prom/negotiation.hpp"
#include "pkg/prom/parallel_gzip.hpp"
#include "pkg/prom/zstd.hpp"

namespace kestrix::promhttp {

using namespace prom;  // the handler speaks only of the metrics library's types

namespace {

constexpr int kStatusOK = 200;
constexpr int kStatusInternalServerError = 500;
constexpr std::string_view kErrorPreamble = "An error has occurred while serving metrics:\n\n";

// What every copy of one handler shares.
struct HandlerState {
  HandlerState(Registry& registry, const HandlerOpts& opts) : registry(registry), opts(opts) {}

  Registry& registry;
  const HandlerOpts opts;
  // The size of the handler's last body; the next one asks the pool of reply buffers for one
  // that large.
  std::atomic<size_t> lastBodyBytes{0};
  ParallelGzip gzip;
};

void ServeError(http::ResponseWriter& w, const errors::Error& err) {
  w.DelHeader("Content-Encoding");
  std::string text(kErrorPreamble);
  text.append(err.message());
  http::PlainError(w, text, kStatusInternalServerError);
}

// Replaces `body` with its compressed form, in a reply buffer of its own.
errors::Error Compress(HandlerState& s, ContentEncoding coding, std::string& body) {
  std::string compressed = memory::ReplyBuffers().Take(body.size());
  errors::Error err =
      coding == ContentEncoding::kZstd ? Zstd(body, compressed) : s.gzip.Compress(body, compressed);
  body.swap(compressed);
  memory::ReplyBuffers().Give(std::move(compressed));
  return err;
}

void Serve(HandlerState& s, http::ResponseWriter& w, const http::Request& r) {
  Gathering g = s.registry.Gather();
  if (g.err) {
    ServeError(w, g.err);
    return;
  }

  Negotiated n = NegotiateFormat(r.Header("Accept"));
  std::vector<std::string_view> codings = r.HeaderValues("Accept-Encoding");
  ContentEncoding coding = NegotiateEncoding(codings, {.zstd = s.opts.offerZstd});

  // The whole body is built before anything is sent, so a failure can still become a 500. It
  // is built in a reply buffer, which the writer takes over and gives back once it is sent.
  std::string body = memory::ReplyBuffers().Take(s.lastBodyBytes.load(std::memory_order_relaxed));
  errors::Error err = Encode(g, n.format, n.scheme, body);
  s.registry.Recycle(std::move(g));
  s.lastBodyBytes.store(body.size(), std::memory_order_relaxed);
  if (!err && coding != ContentEncoding::kIdentity) err = Compress(s, coding, body);
  if (err) {
    ServeError(w, err);
  } else {
    w.SetHeader("Content-Type", ContentType(n));
    if (coding == ContentEncoding::kGzip) w.SetHeader("Content-Encoding", "gzip");
    if (coding == ContentEncoding::kZstd) w.SetHeader("Content-Encoding", "zstd");
    w.WriteHeader(kStatusOK);
    // A client that went away gets the rest of nothing; there is no one left to tell.
    (void)w.WriteOwned(std::move(body));
  }
  memory::ReplyBuffers().Give(std::move(body));
}

}  // namespace

http::Handler HandlerFor(Registry& registry, const HandlerOpts& opts) {
  // An http::Handler must be copyable, so its copies share one state, and with it the gzip
  // threads, which the last copy to go stops and joins.
  auto state = std::make_shared<HandlerState>(registry, opts);
  return [state](http::ResponseWriter& w, const http::Request& r) { Serve(*state, w, r); };
}

}  // namespace kestrix::promhttp
