#include "pkg/prom/promhttp/handler.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "pkg/logger/logger.hpp"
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
constexpr std::string_view kTimeoutHeader = "X-Prometheus-Scrape-Timeout-Seconds";

using Clock = std::chrono::steady_clock;

// What every copy of one handler shares.
struct HandlerState {
  HandlerState(Registry& registry, const HandlerOpts& opts) : registry(registry), opts(opts) {}

  Registry& registry;
  const HandlerOpts opts;
  // The size of the handler's last body, uncompressed, and of its last gzipped one: the next one
  // asks the pool of reply buffers for one that large.
  std::atomic<size_t> lastBodyBytes{0};
  std::atomic<size_t> lastGzipBytes{0};
  ParallelGzip gzip;
};

void ServeError(http::ResponseWriter& w, const errors::Error& err) {
  w.DelHeader("Content-Encoding");
  std::string text(kErrorPreamble);
  text.append(err.message());
  http::PlainError(w, text, kStatusInternalServerError);
}

// Replaces `body` with its zstd form, in a reply buffer of its own.
errors::Error CompressZstd(std::string& body) {
  std::string compressed = memory::ReplyBuffers().Take(body.size());
  errors::Error err = Zstd(body, compressed);
  body.swap(compressed);
  memory::ReplyBuffers().Give(std::move(compressed));
  return err;
}

// Encodes `g` gzipped into `body`, whose room it reuses. The text goes to the compressor piece by
// piece as it is written, so that compressing a large reply overlaps writing it and its whole text
// is never held at once; a text of less than a piece is compressed whole.
errors::Error EncodeGzip(HandlerState& s, const Gathering& g, const Negotiated& n,
                         std::string& body) {
  std::optional<ParallelGzip::Stream> stream;
  size_t textBytes = 0;
  const TextPieces pieces{.bytes = ParallelGzip::kPieceBytes, .take = [&](std::string& text) {
                            if (!stream) stream.emplace(s.gzip);
                            textBytes += text.size();
                            stream->Add(text);
                          }};
  std::string text = s.gzip.PieceBuffer();
  errors::Error err = Encode(g, n.format, n.scheme, text, &pieces);
  s.lastBodyBytes.store(textBytes + text.size(), std::memory_order_relaxed);
  if (!err && !stream) {
    err = s.gzip.Compress(text, body);  // less than a piece: compressed whole
  } else if (!err) {
    stream->Add(text);
    err = stream->Finish(body);
  }
  s.gzip.KeepPieceBuffer(std::move(text));
  return err;
}

void Serve(HandlerState& s, http::ResponseWriter& w, const http::Request& r) {
  Registry::SharedGathering shared = s.registry.GatherShared(
      ScrapeDeadline(r.Header(kTimeoutHeader), s.opts.timeoutOffset, Clock::now()));
  if (shared.joined) logger::Debug("Scrape answered from a collection already under way");
  const Gathering& g = *shared.gathering;
  if (g.err) {
    ServeError(w, g.err);
    return;
  }

  Negotiated n = NegotiateFormat(r.Header("Accept"), {.openMetrics = s.opts.offerOpenMetrics});
  std::vector<std::string_view> codings = r.HeaderValues("Accept-Encoding");
  ContentEncoding coding = NegotiateEncoding(codings, {.zstd = s.opts.offerZstd});

  // The whole body is built before anything is sent, so a failure can still become a 500. It
  // is built in a reply buffer, which the writer takes over and gives back once it is sent.
  std::string body = memory::ReplyBuffers().Take(
      coding == ContentEncoding::kGzip ? s.lastGzipBytes.load(std::memory_order_relaxed)
                                       : s.lastBodyBytes.load(std::memory_order_relaxed));
  errors::Error err;
  if (coding == ContentEncoding::kGzip) {
    err = EncodeGzip(s, g, n, body);
    s.lastGzipBytes.store(body.size(), std::memory_order_relaxed);
  } else {
    err = Encode(g, n.format, n.scheme, body);
    s.lastBodyBytes.store(body.size(), std::memory_order_relaxed);
  }
  // The gathering goes back to the registry once its last reader lets go.
  shared.gathering.reset();
  if (!err && coding == ContentEncoding::kZstd) err = CompressZstd(body);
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

Sink::Deadline ScrapeDeadline(std::string_view timeoutHeader, std::chrono::nanoseconds offset,
                              Clock::time_point now) {
  double seconds = 0;
  std::string_view text = timeoutHeader;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(seconds) || seconds <= 0) {
    return std::nullopt;
  }
  // A day is far longer than any scrape waits, and keeps the arithmetic in range.
  constexpr double kLongest = 86400;
  const auto timeout = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::min(seconds, kLongest)));
  const auto offsetTaken = std::min<Clock::duration>(
      std::chrono::duration_cast<Clock::duration>(std::max(offset, std::chrono::nanoseconds(0))),
      timeout / 2);
  return now + timeout - offsetTaken;
}

http::Handler HandlerFor(Registry& registry, const HandlerOpts& opts) {
  // An http::Handler must be copyable, so its copies share one state, and with it the gzip
  // threads, which the last copy to go stops and joins.
  auto state = std::make_shared<HandlerState>(registry, opts);
  return [state](http::ResponseWriter& w, const http::Request& r) { Serve(*state, w, r); };
}

}  // namespace kestrix::promhttp
