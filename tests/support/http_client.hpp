// The HTTP/1.1 client of the tests, on loopback, plain or over TLS (trusting any certificate): a
// whole request and its reply (HttpRequest), or a connection of the test's own (HttpConnection)
// that sends any bytes, malformed ones too, reads replies one after the other as a kept-alive
// connection gets them, and sees what the server sends and when it closes. Every wait is bounded,
// so that a server that misbehaves fails a test instead of hanging it.
//
//   std::optional<HttpReply> reply = HttpRequest(port, "GET", "/metrics", {{"Accept",
//   "text/plain"}}); EXPECT_EQ(reply->Header("Content-Encoding"), std::nullopt);
//
//   HttpConnection raw(port);
//   raw.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n");
//   std::optional<HttpReply> a = raw.Read(), b = raw.Read();
//
// HttpRequest may be called from any thread; a connection is used by one thread at a time.
#pragma once

#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrix::testing {

// How long a connection waits for the rest of a reply, and a whole request for its reply.
inline constexpr std::chrono::milliseconds kReplyWait{5000};
inline constexpr std::chrono::milliseconds kRequestWait{10000};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  HttpHeaders headers;  // as sent, in order
  std::string body;     // de-chunked when the reply came in chunks

  // The value of the first header field of the name, which is case-insensitive; none when absent.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (std::equal(key.begin(), key.end(), name.begin(), name.end(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return value;
      }
    }
    return std::nullopt;
  }
};

struct HttpOptions {
  bool tls = false;       // a TLS handshake first, trusting any certificate
  int receiveBuffer = 0;  // when set, the socket's receive buffer, so small that a client that
                          // stops reading soon stops the server's writes
  std::chrono::milliseconds wait = kReplyWait;  // for the handshake, and for each reply
};

// The bytes of a request: the request line, Host, `headers`, and an empty body's Content-Length
// for the methods that carry a body (as HTTP clients send them).
inline std::string HttpRequestBytes(std::string_view method, std::string_view target,
                                    const HttpHeaders& headers = {}) {
  std::string bytes = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bytes += "Host: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) bytes += name + ": " + value + "\r\n";
  if (method == "POST" || method == "PUT" || method == "OPTIONS") bytes += "Content-Length: 0\r\n";
  bytes += "\r\n";
  return bytes;
}

class HttpConnection {
 public:
  explicit HttpConnection(int port, HttpOptions options = {}) : options_(options) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (options_.receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options_.receiveBuffer,
                   sizeof options_.receiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (options_.tls && !Handshake(Clock::now() + options_.wait))) {
      Close();
    }
  }
  ~HttpConnection() { Close(); }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Connected, and with TLS the handshake done.
  bool connected() const { return fd_ >= 0; }

  // Sends `bytes` as they are (over TLS, as application data); false when the connection is gone.
  bool Send(std::string_view bytes) {
    if (fd_ < 0) return false;
    if (!tls_) return SendRaw(bytes);
    while (!bytes.empty()) {
      int n = SSL_write(tls_.get(), bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return FlushTls(Clock::now() + options_.wait);
  }

  // Reads one reply. With `head` (a reply to HEAD) no body is read, whatever Content-Length says.
  // Without Content-Length or chunks, the body runs to the end of the connection. None when no
  // whole reply came within the wait.
  std::optional<HttpReply> Read(bool head = false) {
    const Clock::time_point deadline = Clock::now() + options_.wait;
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return std::nullopt;
    }
    std::optional<HttpReply> parsed = ParseHead(std::string_view(buffer_).substr(0, end));
    if (!parsed) return std::nullopt;
    HttpReply& reply = *parsed;
    buffer_.erase(0, end + 4);
    if (head || reply.status == 204 || reply.status == 304 || reply.status / 100 == 1) {
      return parsed;
    }
    std::optional<std::string> encoding = reply.Header("Transfer-Encoding");
    if (encoding && encoding->find("chunked") != std::string::npos) {
      if (!ReadChunks(reply.body, deadline)) return std::nullopt;
    } else if (std::optional<std::string> length = reply.Header("Content-Length")) {
      size_t want = 0;
      if (!ParseNumber(*length, 10, want) || !Take(want, reply.body, deadline)) return std::nullopt;
    } else {
      while (Fill(deadline)) {
      }
      reply.body = std::move(buffer_);
      buffer_.clear();
    }
    return parsed;
  }

  // True when the server closes the connection (within the wait) with no bytes left unread.
  bool ClosedByServer() {
    const Clock::time_point deadline = Clock::now() + options_.wait;
    while (Fill(deadline)) {
    }
    return eof_ && buffer_.empty();
  }

  // Waits up to `wait` for the server to close the connection (an end of stream or a reset),
  // keeping what arrives meanwhile; whether it did.
  bool WaitClosed(std::chrono::milliseconds wait) {
    if (fd_ < 0) return false;
    const Clock::time_point deadline = Clock::now() + wait;
    while (!eof_ && Clock::now() < deadline) (void)Fill(deadline);
    return eof_;
  }

  // Bytes received but not yet consumed by Read.
  const std::string& pending() const { return buffer_; }

  // Over TLS: whether the server ended the connection with its close_notify, not by a bare end of
  // the stream. Plain connections end cleanly with their stream.
  bool endedCleanly() const { return eof_ && cleanEnd_; }

  // Whether a reply (or anything) can be read within `wait`, without reading it.
  bool Readable(std::chrono::milliseconds wait) {
    if (!buffer_.empty() || (tls_ && SSL_pending(tls_.get()) > 0)) return true;
    return Poll(POLLIN, Clock::now() + wait);
  }

  // Reads at most `bytes` of what has arrived, waiting up to `wait` for some; how many it read.
  size_t ReadSome(size_t bytes, std::chrono::milliseconds wait) {
    const size_t before = buffer_.size();
    (void)Fill(Clock::now() + wait, bytes);
    return buffer_.size() - before;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kChunk = 65536;

  struct TlsFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };

  // The status line and the header fields; none when the head is not an HTTP reply's.
  static std::optional<HttpReply> ParseHead(std::string_view head) {
    HttpReply reply;
    size_t lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    const size_t space = statusLine.find(' ');
    if (!statusLine.starts_with("HTTP/") || space == std::string_view::npos ||
        !ParseNumber(statusLine.substr(space + 1, 3), 10, reply.status)) {
      return std::nullopt;
    }
    reply.version = std::string(statusLine.substr(0, space));
    while (lineEnd != std::string_view::npos) {
      size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      std::string_view line = head.substr(start, lineEnd - start);
      size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return reply;
  }

  // `text` as a whole number in `base`; false when it is not one.
  template <typename Number>
  static bool ParseNumber(std::string_view text, int base, Number& number) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, base);
    return error == std::errc() && end != text.data();
  }

  // Moves `want` bytes from the front of what arrived into `out`.
  bool Take(size_t want, std::string& out, Clock::time_point deadline) {
    while (buffer_.size() < want) {
      if (!Fill(deadline)) return false;
    }
    out.append(buffer_, 0, want);
    buffer_.erase(0, want);
    return true;
  }

  // One line without its CRLF.
  bool TakeLine(std::string& line, Clock::time_point deadline) {
    size_t end;
    while ((end = buffer_.find("\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return false;
    }
    line = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return true;
  }

  // A chunked body: each chunk's size (extensions ignored), its bytes, then the trailer fields.
  bool ReadChunks(std::string& body, Clock::time_point deadline) {
    for (std::string line;;) {
      size_t size = 0;
      if (!TakeLine(line, deadline) ||
          !ParseNumber(std::string_view(line).substr(0, line.find(';')), 16, size)) {
        return false;
      }
      if (size == 0) break;
      if (!Take(size, body, deadline) || !TakeLine(line, deadline)) return false;
    }
    for (std::string trailer; TakeLine(trailer, deadline) && !trailer.empty();) {
    }
    return true;
  }

  bool Poll(short events, Clock::time_point deadline) const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, events, 0};
    return fd_ >= 0 && ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0))) > 0;
  }

  bool SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads what the socket has, at most `limit` bytes, waiting until `deadline`; 0 at the end of
  // the stream, -1 when nothing came in time.
  ssize_t ReceiveRaw(char* into, size_t limit, Clock::time_point deadline) {
    if (!Poll(POLLIN, deadline)) return -1;
    ssize_t n = ::recv(fd_, into, limit, 0);
    return n < 0 ? 0 : n;
  }

  // Adds what arrives to the buffer (at most `limit` bytes), waiting until `deadline`; false at
  // the end of the stream or when nothing came in time.
  bool Fill(Clock::time_point deadline, size_t limit = kChunk) {
    if (eof_ || fd_ < 0) return false;
    std::string chunk(std::min(limit, kChunk), '\0');
    ssize_t n = tls_ ? ReceiveTls(chunk.data(), chunk.size(), deadline)
                     : ReceiveRaw(chunk.data(), chunk.size(), deadline);
    if (n < 0) return false;
    if (n == 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk.data(), static_cast<size_t>(n));
    return true;
  }

  // TLS runs on memory buffers, and this connection moves their bytes to and from the socket:
  // every wait stays bounded by poll, and a write to a closed peer raises no SIGPIPE.
  bool Handshake(Clock::time_point deadline) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) return false;
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);
    tls_.reset(SSL_new(ctx_.get()));
    if (!tls_) return false;
    SSL_set_bio(tls_.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(tls_.get());
    for (;;) {
      int done = SSL_do_handshake(tls_.get());
      if (!FlushTls(deadline)) return false;
      if (done == 1) return true;
      if (SSL_get_error(tls_.get(), done) != SSL_ERROR_WANT_READ || !FeedTls(deadline)) {
        return false;
      }
    }
  }

  // Sends what TLS has written.
  bool FlushTls(Clock::time_point deadline) {
    BIO* out = SSL_get_wbio(tls_.get());
    char block[16384];
    for (int n; (n = BIO_read(out, block, sizeof block)) > 0;) {
      if (!Poll(POLLOUT, deadline) || !SendRaw(std::string_view(block, static_cast<size_t>(n)))) {
        return false;
      }
    }
    return true;
  }

  // Hands TLS what the socket brings; false at its end or when nothing came in time.
  bool FeedTls(Clock::time_point deadline) {
    char block[16384];
    ssize_t n = ReceiveRaw(block, sizeof block, deadline);
    if (n <= 0) {
      if (n == 0) socketEnded_ = true;
      return false;
    }
    BIO_write(SSL_get_rbio(tls_.get()), block, static_cast<int>(n));
    return true;
  }

  ssize_t ReceiveTls(char* into, size_t limit, Clock::time_point deadline) {
    for (;;) {
      int n = SSL_read(tls_.get(), into, static_cast<int>(limit));
      if (n > 0) return n;
      switch (SSL_get_error(tls_.get(), n)) {
        case SSL_ERROR_ZERO_RETURN:
          cleanEnd_ = true;
          return 0;
        case SSL_ERROR_WANT_READ:
          if (!FlushTls(deadline)) return 0;
          if (!FeedTls(deadline)) {
            if (!socketEnded_) return -1;
            cleanEnd_ = false;
            return 0;
          }
          continue;
        default:
          cleanEnd_ = false;
          return 0;
      }
    }
  }

  void Close() {
    tls_.reset();
    ctx_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  HttpOptions options_;
  int fd_ = -1;
  std::unique_ptr<SSL_CTX, TlsFree> ctx_;
  std::unique_ptr<SSL, TlsFree> tls_;
  std::string buffer_;
  bool eof_ = false;
  bool cleanEnd_ = true;
  bool socketEnded_ = false;
};

// One request over a fresh connection to 127.0.0.1:`port`, waiting up to `wait` for its reply
// (in place of `options.wait`): none when the connection fails or no whole reply comes in time.
inline std::optional<HttpReply> HttpRequest(int port, std::string_view method,
                                            std::string_view target,
                                            const HttpHeaders& headers = {},
                                            std::chrono::milliseconds wait = kRequestWait,
                                            HttpOptions options = {}) {
  options.wait = wait;
  HttpConnection connection(port, options);
  if (!connection.Send(HttpRequestBytes(method, target, headers))) return std::nullopt;
  return connection.Read(method == "HEAD");
}

}  // namespace kestrix::testing
