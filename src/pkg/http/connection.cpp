#include "pkg/http/connection.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/http/path.hpp"
#include "pkg/http/response.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/memory/buffer_pool.hpp"

namespace kestrix::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using TlsStream = beast::ssl_stream<tcp::socket>;

constexpr unsigned kHttp10 = 10;
constexpr unsigned kHttp11 = 11;
constexpr int kHandlerFailedStatus = 500;

// How much a connection reads at a time while it waits for a request's first byte: enough for
// most whole requests, small enough that a thousand idle connections cost little.
constexpr size_t kFirstReadBytes = 4096;
// A reply goes out in writes of at most this size, and whatever part of one the client takes
// restarts the write timer: a slow client that keeps reading is served, one that stopped is
// dropped. Large, because each write to a loopback socket costs the sender the receiver's side of
// it too: a scrape of 15 MB took 0.1 of its time more in writes of 256 KiB.
constexpr size_t kWriteChunkBytes = size_t{2} * 1024 * 1024;
// Room in the read buffer beyond the header limit, so that the parser's own limit (and its
// error) is what trips first.
constexpr size_t kReadBufferSlack = 1024;
// A chunk's line beyond its extensions: the size in hexadecimal, ";" and the line ends.
constexpr size_t kChunkLineBytes = 32;
// How long a closing connection keeps reading (and dropping) what the client still sends.
constexpr auto kLingerTime = std::chrono::milliseconds(250);
constexpr size_t kLingerReadBytes = 4096;

constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

// The bytes of a message's header fields as they came: names, values and their separators.
size_t FieldBytes(const bhttp::fields& fields) {
  constexpr size_t kSeparators = 4;  // ": " and the line end
  size_t n = 0;
  for (const auto& field : fields)
    n += field.name_string().size() + field.value().size() + kSeparators;
  return n;
}

// The time `limit` from now; never, for a zero (or negative) limit or one too far away.
Clock::time_point After(std::chrono::nanoseconds limit) {
  if (limit.count() <= 0) return Clock::time_point::max();
  const auto now = Clock::now();
  const auto wait = std::chrono::duration_cast<Clock::duration>(limit);
  if (wait >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + wait;
}

// A reply for a request that never reached a handler; the connection closes after it.
std::string RawReply(std::string_view statusLine, std::string_view text) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      statusLine, text.size(), text);
}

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
      // Over-long headers, chunk lines and trailers (header_limit, buffer_overflow,
      // bad_chunk_extension) are bad requests like any malformed one.
      return ReadFailure::kBadRequest;
  }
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

// Where a connection is in its life. Completions that find it closed only let go of it.
enum class Phase {
  kHandshake,  // TLS handshake
  kWaiting,    // for the first byte of a request
  kReading,    // the rest of the request
  kHandling,   // the handler runs
  kWriting,    // the reply
  kLingering,  // reading and dropping what the client still sends, before closing
  kClosed,
};

// One connection over `Stream`: a plain socket, or TLS over one. Every member function but
// RunHandler runs on the connection's strand.
template <class Stream>
class Connection final : public ConnectionControl,
                         public std::enable_shared_from_this<Connection<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  Connection(ConnectionContext& ctx, uint64_t id, tcp::socket socket, TlsContextPtr tls)
      : ctx_(ctx),
        id_(id),
        tls_(std::move(tls)),
        stream_(MakeStream(std::move(socket), tls_)),
        executor_(Socket().get_executor()),
        timer_(executor_),
        headerCap_(ctx.options.maxHeaderBytes + kReadBufferSlack),
        bodyCap_(std::max(ctx.options.maxChunkExtensionBytes + kChunkLineBytes,
                          ctx.options.maxTrailerBytes)),
        deadline_(After(ctx.options.readTimeout)),
        chunkCheck_([limit = ctx.options.maxChunkExtensionBytes](
                        uint64_t, beast::string_view extensions, beast::error_code& ec) {
          if (extensions.size() > limit) ec = bhttp::error::bad_chunk_extension;
        }) {}

  ~Connection() override {
    ReleaseReply();
    ctx_.state.ConnectionEnded(id_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start() {
    // Writes try the socket at once and wait only when it is full (WriteSome).
    beast::error_code ignored;
    Socket().non_blocking(true, ignored);
    asio::post(executor_, [self = this->shared_from_this()] {
      if (self->ctx_.state.Closing()) {
        self->Close();
      } else if constexpr (kTls) {
        self->Handshake();
      } else {
        self->WaitForRequest();
      }
    });
  }

  void CloseIfIdle() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      switch (self->phase_) {
        case Phase::kHandshake:
        case Phase::kWaiting:
        case Phase::kLingering:
          self->Close();
          break;
        default:
          break;  // busy: the reply will ask the client to close, and the connection closes
      }
    });
  }

 private:
  static Stream MakeStream(tcp::socket socket, const TlsContextPtr& tls) {
    if constexpr (kTls) {
      return Stream(std::move(socket), *tls);
    } else {
      return socket;
    }
  }

  tcp::socket& Socket() { return beast::get_lowest_layer(stream_); }

  // The connection closes at `at` unless ArmTimer or CancelTimer comes first. The asio timer
  // is moved only when the new deadline is earlier than the one it waits for: a request sets
  // three deadlines and clears two, and moving the timer each time would cost the I/O threads a
  // system call and a wake-up each. A timer that fires early only waits again for the deadline
  // in force.
  void ArmTimer(Clock::time_point at) {
    deadlineAt_ = at;
    if (at < timerAt_) Wait(at);
  }

  void CancelTimer() { deadlineAt_ = Clock::time_point::max(); }

  void Wait(Clock::time_point at) {
    timerAt_ = at;
    timer_.expires_at(at);
    timer_.async_wait(
        [self = this->shared_from_this(), epoch = ++timerEpoch_](beast::error_code ec) {
          // A wait the timer was moved away from, or a closed connection's: nothing to do.
          if (epoch != self->timerEpoch_ || self->phase_ == Phase::kClosed) return;
          self->timerAt_ = Clock::time_point::max();
          if (ec) return;
          if (Clock::now() >= self->deadlineAt_) {
            self->Close();
          } else if (self->deadlineAt_ != Clock::time_point::max()) {
            self->Wait(self->deadlineAt_);
          }
        });
  }

  // The read buffer may hold at most `cap` bytes (or what it holds already).
  void LimitBuffer(size_t cap) { buffer_.max_size(std::max(cap, buffer_.size())); }

  void Handshake() {
    phase_ = Phase::kHandshake;
    ArmTimer(deadline_);
    if constexpr (kTls) {
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (self->phase_ == Phase::kClosed) return;
                                if (ec) {
                                  self->HandshakeFailed(ec);
                                  return;
                                }
                                self->WaitForRequest();
                              });
    }
  }

  void HandshakeFailed(const beast::error_code& ec) {
    if (uint64_t skipped = 0; ctx_.handshakeLog.Allow(skipped)) {
      beast::error_code ignored;
      const tcp::endpoint peer = Socket().remote_endpoint(ignored);
      logger::Debugf("http: TLS handshake error from {}:{}: {} ({} more since the last message)",
                     peer.address().to_string(), peer.port(), ec.message(), skipped);
    }
    Close();
  }

  // Waits for the first byte of the next request: idle between requests, counted against the
  // read timeout for a connection's first request.
  void WaitForRequest() {
    if (ctx_.state.Closing()) {
      LingerClose();
      return;
    }
    LimitBuffer(headerCap_);
    if (buffer_.size() > 0) {
      BeginRead();  // a pipelined request: busy at once
      return;
    }
    phase_ = Phase::kWaiting;
    ArmTimer(firstRequest_ ? deadline_ : After(ctx_.options.idleTimeout));
    stream_.async_read_some(buffer_.prepare(std::min(kFirstReadBytes, buffer_.max_size())),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              if (self->phase_ == Phase::kClosed) return;
                              if (ec) {
                                self->Close();
                                return;
                              }
                              self->buffer_.commit(n);
                              self->BeginRead();
                            });
  }

  // Reads a request whose first byte has come, within the read deadline.
  void BeginRead() {
    phase_ = Phase::kReading;
    if (!firstRequest_) deadline_ = After(ctx_.options.readTimeout);
    firstRequest_ = false;
    ArmTimer(deadline_);
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(
        std::min<size_t>(ctx_.options.maxHeaderBytes, std::numeric_limits<uint32_t>::max())));
    parser_->body_limit(ctx_.options.maxBodyBytes);
    parser_->on_chunk_header(chunkCheck_);
    // A request's header usually comes whole with its first bytes: parsed here, it goes to the
    // handler at once, where reading it through the stream would first post it to the I/O
    // threads (a wake-up of the other one) for want of anything to read.
    beast::error_code ec;
    while (!parser_->is_header_done() && buffer_.size() > 0) {
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec || used == 0) break;
    }
    if (ec && ec != bhttp::error::need_more) {
      ReadFailed(ec);
      return;
    }
    if (parser_->is_header_done()) {
      OnHeader();
      return;
    }
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = this->shared_from_this()](beast::error_code ec, size_t) {
                               if (self->phase_ == Phase::kClosed) return;
                               if (ec) {
                                 self->ReadFailed(ec);
                                 return;
                               }
                               self->OnHeader();
                             });
  }

  void OnHeader() {
    // From here on the buffer holds at most one chunk's line or the trailer section; body
    // bytes go straight into the body as they come.
    LimitBuffer(bodyCap_);
    const auto& message = parser_->get();
    headerFieldBytes_ = FieldBytes(message.base());
    if (!parser_->is_done() && message.version() == kHttp11) {
      auto expect = message.find(bhttp::field::expect);
      if (expect != message.end() && beast::iequals(expect->value(), "100-continue")) {
        asio::async_write(stream_, asio::buffer(kContinueReply.data(), kContinueReply.size()),
                          [self = this->shared_from_this()](beast::error_code ec, size_t) {
                            if (self->phase_ == Phase::kClosed) return;
                            if (ec) {
                              self->Close();
                              return;
                            }
                            self->ReadBody();
                          });
        return;
      }
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) {
      OnRequest();
      return;
    }
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (self->phase_ == Phase::kClosed) return;
                        if (ec) {
                          self->ReadFailed(ec);
                          return;
                        }
                        self->OnRequest();
                      });
  }

  void ReadFailed(const beast::error_code& ec) {
    parser_.reset();
    switch (Classify(ec)) {
      case ReadFailure::kGone:
        Close();
        break;
      case ReadFailure::kBadRequest:
        SendRaw("400 Bad Request", "400 Bad Request");
        break;
      case ReadFailure::kTooLarge:
        SendRaw("413 Request Entity Too Large", "413 Request Entity Too Large");
        break;
    }
  }

  void OnRequest() {
    CancelTimer();  // a handler may take its time; the client waits for it
    const bool chunked = parser_->chunked();
    bhttp::request<bhttp::string_body> message = parser_->release();
    parser_.reset();
    // Trailer fields join the header's; a trailer section that came whole with the rest of the
    // request (and so never filled the buffer) is measured here.
    if (chunked && FieldBytes(message.base()) - headerFieldBytes_ > ctx_.options.maxTrailerBytes) {
      SendRaw("400 Bad Request", "400 Bad Request");
      return;
    }
    if (message.version() != kHttp10 && message.version() != kHttp11) {
      SendRaw("505 HTTP Version Not Supported", "unsupported protocol version");
      return;
    }
    if (message.version() == kHttp11 && message.find(bhttp::field::host) == message.end()) {
      SendRaw("400 Bad Request", "400 Bad Request: missing required Host header");
      return;
    }
    errors::Result<Request> request = MakeRequest(message);
    if (!request.ok()) {
      SendRaw("400 Bad Request", "400 Bad Request");
      return;
    }
    version_ = message.version();
    keepAlive_ = message.keep_alive();
    if (request.value().path == "*") {
      // "OPTIONS *" asks about the server, not a resource: an empty success says enough.
      if (request.value().method != "OPTIONS") {
        SendRaw("400 Bad Request", "400 Bad Request");
        return;
      }
      BufferedResponse w(/*head=*/false);
      SendReply(w);
      return;
    }
    phase_ = Phase::kHandling;
    if (TakeInlineHandler()) {
      // On this I/O thread, in the connection's strand: the reply is written as soon as it is
      // made, with no thread to wake on either side.
      bool broken = false;
      std::unique_ptr<BufferedResponse> w = Handle(request.value(), broken);
      ctx_.inlineHandlersLeft.fetch_add(1, std::memory_order_acq_rel);
      Replied(*w, broken);
      return;
    }
    const bool queued = ctx_.workers.Submit(
        [self = this->shared_from_this(), r = std::move(request).value()] { self->RunHandler(r); });
    if (!queued) Close();  // the server is going away
  }

  // Whether an I/O thread may run a handler now, leaving another free; if so, it is counted.
  bool TakeInlineHandler() {
    size_t left = ctx_.inlineHandlersLeft.load(std::memory_order_acquire);
    while (left > 0) {
      if (ctx_.inlineHandlersLeft.compare_exchange_weak(left, left - 1,
                                                        std::memory_order_acq_rel)) {
        return true;
      }
    }
    return false;
  }

  // Runs the handler on the calling thread. Touches no member the strand uses.
  std::unique_ptr<BufferedResponse> Handle(const Request& r, bool& broken) {
    auto w = std::make_unique<BufferedResponse>(r.method == "HEAD");
    try {
      ctx_.handler(*w, r);
    } catch (...) {
      // A handler that throws has broken its reply; the client gets a 500 if nothing was sent.
      if (w->Started()) {
        broken = true;
      } else {
        w->WriteHeader(kHandlerFailedStatus);
      }
    }
    return w;
  }

  // On a worker thread: runs the handler, then hands the reply back to the strand.
  void RunHandler(const Request& r) {
    bool broken = false;
    std::unique_ptr<BufferedResponse> w = Handle(r, broken);
    asio::post(executor_, [self = this->shared_from_this(), w = std::move(w), broken] {
      self->Replied(*w, broken);
    });
  }

  // In the strand, once the handler has returned.
  void Replied(BufferedResponse& w, bool broken) {
    if (phase_ == Phase::kClosed) return;
    if (broken) {
      Close();
      return;
    }
    SendReply(w);
  }

  void SendReply(BufferedResponse& w) {
    // While the server closes, replies ask the client to close too.
    keepAlive_ = keepAlive_ && !ctx_.state.Closing();
    reply_.emplace(w.Finish(version_, keepAlive_));
    serializer_.emplace(*reply_);
    serializer_->limit(kWriteChunkBytes);
    phase_ = Phase::kWriting;
    WriteSome();
  }

  void WriteSome() {
    ArmTimer(After(ctx_.options.writeTimeout));
    if constexpr (!kTls) {
      // What the socket takes at once is written here; an asynchronous write that completes at
      // once would post its completion to the I/O threads instead, waking the other one.
      beast::error_code ec;
      while (!serializer_->is_done()) {
        bhttp::write_some(Socket(), *serializer_, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) {
          OnWritten(ec);
          return;
        }
        ArmTimer(After(ctx_.options.writeTimeout));
      }
      if (serializer_->is_done()) {
        OnWritten({});
        return;
      }
    }
    bhttp::async_write_some(
        stream_, *serializer_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnWritten(ec); });
  }

  void OnWritten(const beast::error_code& ec) {
    if (phase_ == Phase::kClosed || ec) {
      // Dropped (too slow, gone, or cut): the reply's memory goes back to the system at once,
      // rather than waiting in the pool for a reply that may not come.
      FreeReply();
      Close();
      return;
    }
    if (!serializer_->is_done()) {
      WriteSome();
      return;
    }
    CancelTimer();
    ReleaseReply();
    if (keepAlive_) {
      WaitForRequest();
    } else {
      LingerClose();
    }
  }

  void ReleaseReply() {
    serializer_.reset();
    if (reply_) {
      memory::ReplyBuffers().Give(std::move(reply_->body()));
      reply_.reset();
    }
  }

  void FreeReply() {
    serializer_.reset();
    if (!reply_) return;
    const bool large = reply_->body().capacity() >= memory::BufferPool::kMinBytes;
    std::string().swap(reply_->body());
    reply_.reset();
    // A large reply's pages are given back now; the heap would otherwise keep them for itself.
    if (large) ::malloc_trim(0);
  }

  // Sends a short error reply of our own, then closes.
  void SendRaw(std::string_view statusLine, std::string_view text) {
    raw_ = RawReply(statusLine, text);
    phase_ = Phase::kWriting;
    ArmTimer(After(ctx_.options.writeTimeout));
    asio::async_write(stream_, asio::buffer(raw_),
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (self->phase_ == Phase::kClosed) return;
                        self->CancelTimer();
                        std::string().swap(self->raw_);
                        if (ec) {
                          self->Close();
                        } else {
                          self->LingerClose();
                        }
                      });
  }

  // Closing with unread bytes from the client makes the kernel reset the connection, which can
  // destroy a reply (a 400, say) the client has not read yet. So the sending side is shut first
  // and what the client still sends is read and dropped until it closes, briefly; at once when
  // the server is closing. Over TLS the end is announced first (close_notify), as the protocol
  // asks: a client that reads until the connection ends would otherwise take it for a cut.
  void LingerClose() {
    if constexpr (kTls) {
      if (!tlsEnded_) {
        tlsEnded_ = true;
        phase_ = Phase::kLingering;
        ArmTimer(Clock::now() + kLingerTime);
        stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
          if (self->phase_ == Phase::kClosed) return;
          self->LingerClose();
        });
        return;
      }
    }
    beast::error_code ec;
    Socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec || ctx_.state.Closing()) {
      Close();
      return;
    }
    phase_ = Phase::kLingering;
    ArmTimer(Clock::now() + kLingerTime);
    buffer_.consume(buffer_.size());
    LimitBuffer(headerCap_);
    Drain();
  }

  void Drain() {
    Socket().async_read_some(buffer_.prepare(std::min(kLingerReadBytes, buffer_.max_size())),
                             [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                               if (self->phase_ == Phase::kClosed) return;
                               if (ec || n == 0) {
                                 self->Close();
                                 return;
                               }
                               self->Drain();
                             });
  }

  void Close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    CancelTimer();
    timer_.cancel();  // its wait holds the connection
    // Operations still pending end with an error and let go of the connection; what they use
    // (the parser, the buffers, the reply) goes with it.
    beast::error_code ec;
    Socket().close(ec);
  }

  ConnectionContext& ctx_;
  const uint64_t id_;
  const TlsContextPtr tls_;  // what the stream speaks TLS with; none for plain HTTP
  Stream stream_;
  const asio::any_io_executor executor_;  // the connection's strand
  asio::steady_timer timer_;
  const size_t headerCap_;
  const size_t bodyCap_;

  Phase phase_ = Phase::kWaiting;
  bool firstRequest_ = true;
  bool tlsEnded_ = false;       // TLS streams: close_notify has been sent
  Clock::time_point deadline_;  // for reading the current request
  // When the connection closes unless it moves on, and when the timer fires (no earlier than
  // that; max: it waits for nothing). `timerEpoch_` counts the timer's waits, so that the end of
  // one it was moved away from can tell.
  Clock::time_point deadlineAt_ = Clock::time_point::max();
  Clock::time_point timerAt_ = Clock::time_point::max();
  uint64_t timerEpoch_ = 0;
  beast::flat_buffer buffer_;
  // The parser keeps a reference to it, so it lives as long as the connection.
  std::function<void(uint64_t, beast::string_view, beast::error_code&)> chunkCheck_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  size_t headerFieldBytes_ = 0;  // of the request being read, before any trailer
  unsigned version_ = kHttp11;
  bool keepAlive_ = false;
  std::optional<Reply> reply_;
  std::optional<bhttp::response_serializer<bhttp::string_body>> serializer_;
  std::string raw_;
};

template <class Stream>
void Launch(ConnectionContext& ctx, uint64_t id, tcp::socket socket, TlsContextPtr tls) {
  std::shared_ptr<Connection<Stream>> c;
  try {
    c = std::make_shared<Connection<Stream>>(ctx, id, std::move(socket), std::move(tls));
  } catch (const std::exception& e) {
    // Out of memory, or no TLS session to be had: the socket closes with this frame.
    ctx.state.ConnectionEnded(id);
    logger::Errorf("http: cannot serve a connection: {}", e.what());
    return;
  }
  // A connection accepted as the server began closing is not reachable by the shutdown; it
  // closes by itself when it starts.
  (void)ctx.state.Register(id, c);
  try {
    c->Start();
  } catch (const std::exception& e) {
    // Not started: the connection ends (and is counted out) as it is let go here.
    logger::Errorf("http: cannot serve a connection: {}", e.what());
  }
}

}  // namespace

void StartConnection(ConnectionContext& ctx, tcp::socket socket, TlsContextPtr tls, uint64_t id) {
  if (tls) {
    Launch<TlsStream>(ctx, id, std::move(socket), std::move(tls));
  } else {
    Launch<tcp::socket>(ctx, id, std::move(socket), nullptr);
  }
}

}  // namespace kestrix::http
