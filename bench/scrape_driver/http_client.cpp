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
  bool haveLength = false;
  for (;;) {
    if (headEnd == std::string::npos) {
      headEnd = buffer_.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        std::string_view head(buffer_.data(), headEnd);
        if (head.size() > 12) std::from_chars(head.data() + 9, head.data() + 12, reply.status);
        reply.contentEncoding = std::string(HeaderValue(head, "Content-Encoding"));
        std::string_view len = HeaderValue(head, "Content-Length");
        haveLength = std::from_chars(len.data(), len.data() + len.size(), length).ec == std::errc();
        if (!haveLength) {
          reply.error = "reply without Content-Length";
          close();
          return reply;
        }
        headEnd += 4;
        buffer_.reserve(headEnd + length + kReadChunk);
      }
    }
    if (headEnd != std::string::npos && buffer_.size() >= headEnd + length) break;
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
  reply.body.assign(buffer_, headEnd, length);
  buffer_.erase(0, headEnd + length);
  return reply;
}

}  // namespace kestrix::bench
