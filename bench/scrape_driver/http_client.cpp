#include "http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string_view>

namespace kestrix::bench {

namespace {

constexpr size_t kReadChunk = size_t{256} * 1024;
// A reply that takes longer than this is reported as a failure rather than waited for.
constexpr int kReplyTimeoutSeconds = 30;
// What Prometheus tells a target of its scrape timeout, at Prometheus's default.
constexpr std::string_view kScrapeTimeoutHeader = "X-Prometheus-Scrape-Timeout-Seconds: 10\r\n";

// The value of a header field in `head` (case-insensitive name); empty when absent.
std::string_view HeaderValue(std::string_view head, std::string_view name) {
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return value;
    }
    pos = end;
  }
  return {};
}

// Where a chunked body stands after DecodeChunks.
enum class Chunks { kMore, kDone, kBad };

// Decodes the chunks of a reply (Transfer-Encoding: chunked, as Go's net/http frames a reply
// whose length it does not know ahead) from `data` at `pos`: appends each whole chunk to `body`
// and moves `pos` past it; kDone once the last chunk and the trailer are in.
Chunks DecodeChunks(std::string_view data, size_t& pos, std::string& body) {
  constexpr int kHex = 16;
  for (;;) {
    size_t eol = data.find("\r\n", pos);
    if (eol == std::string_view::npos) return Chunks::kMore;
    size_t size = 0;
    const char* end = data.data() + eol;
    auto [stop, ec] = std::from_chars(data.data() + pos, end, size, kHex);
    // A chunk extension (";name=value") may follow the size; nothing else may.
    if (ec != std::errc() || (stop != end && *stop != ';')) return Chunks::kBad;
    size_t start = eol + 2;
    if (size == 0) {
      // The trailer: header lines up to an empty one.
      for (;;) {
        size_t lineEnd = data.find("\r\n", start);
        if (lineEnd == std::string_view::npos) return Chunks::kMore;
        if (lineEnd == start) {
          pos = lineEnd + 2;
          return Chunks::kDone;
        }
        start = lineEnd + 2;
      }
    }
    if (data.size() < start + size + 2) return Chunks::kMore;
    if (data.substr(start + size, 2) != "\r\n") return Chunks::kBad;
    body.append(data.substr(start, size));
    pos = start + size + 2;
  }
}

}  // namespace

std::string_view CodingName(Coding coding) {
  switch (coding) {
    case Coding::kGzip:
      return "gzip";
    case Coding::kZstd:
      return "zstd";
    case Coding::kIdentity:
      break;
  }
  return "identity";
}

HttpClient::~HttpClient() { close(); }

void HttpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

bool HttpClient::connect(std::string& error) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval timeout{kReplyTimeoutSeconds, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = std::string("connect: ") + std::strerror(errno);
    close();
    return false;
  }
  return true;
}

HttpReply HttpClient::Get(const std::string& path, Coding coding) {
  HttpReply reply;
  if (fd_ < 0 && !connect(reply.error)) return reply;
  std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: scrape-bench\r\n";
  request += kScrapeTimeoutHeader;
  if (coding != Coding::kIdentity) {
    request += "Accept-Encoding: ";
    request += CodingName(coding);
    request += "\r\n";
  }
  request += "\r\n";

  auto started = std::chrono::steady_clock::now();
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      reply.error = std::string("send: ") + std::strerror(errno);
      close();
      return reply;
    }
    sent += static_cast<size_t>(n);
  }

  size_t headEnd = std::string::npos;
  size_t length = 0;
  bool chunked = false;
  size_t chunkPos = 0;  // how far the chunks are decoded
  for (;;) {
    if (headEnd == std::string::npos) {
      headEnd = buffer_.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        std::string_view head(buffer_.data(), headEnd);
        if (head.size() > 12) std::from_chars(head.data() + 9, head.data() + 12, reply.status);
        reply.contentEncoding = std::string(HeaderValue(head, "Content-Encoding"));
        std::string_view len = HeaderValue(head, "Content-Length");
        bool haveLength =
            std::from_chars(len.data(), len.data() + len.size(), length).ec == std::errc();
        chunked = HeaderValue(head, "Transfer-Encoding") == "chunked";
        if (!haveLength && !chunked) {
          reply.error = "reply without Content-Length or chunks";
          close();
          return reply;
        }
        headEnd += 4;
        chunkPos = headEnd;
        buffer_.reserve(headEnd + length + kReadChunk);
      }
    }
    if (headEnd != std::string::npos && chunked) {
      Chunks c = DecodeChunks(buffer_, chunkPos, reply.body);
      if (c == Chunks::kDone) break;
      if (c == Chunks::kBad) {
        reply.error = "malformed chunked reply";
        close();
        return reply;
      }
    } else if (headEnd != std::string::npos && buffer_.size() >= headEnd + length) {
      break;
    }
    size_t old = buffer_.size();
    buffer_.resize(old + kReadChunk);
    ssize_t n = ::recv(fd_, buffer_.data() + old, kReadChunk, 0);
    if (n <= 0) {
      reply.error = n == 0 ? "connection closed" : std::string("recv: ") + std::strerror(errno);
      close();
      return reply;
    }
    buffer_.resize(old + static_cast<size_t>(n));
  }
  reply.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (chunked) {
    buffer_.erase(0, chunkPos);
  } else {
    reply.body.assign(buffer_, headEnd, length);
    buffer_.erase(0, headEnd + length);
  }
  return reply;
}

}  // namespace kestrix::bench
