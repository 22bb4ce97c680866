// A raw HTTP/1.x client over a blocking TCP socket, for tests that need to see the bytes a
// server sends: every wait is bounded, so a misbehaving server fails a test instead of
// hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrix::http::testing {

inline constexpr int kClientWaitMs = 5000;

struct Reply {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of a header field, by case-insensitive name; nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return value;
      }
    }
    return std::nullopt;
  }
};

class Client {
 public:
  // With `receiveBuffer`, the socket's receive buffer is set that small before connecting, so
  // that a client that stops reading soon stops the server's writes.
  explicit Client(uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one reply. With `head` (a reply to HEAD) no body is read, whatever Content-Length
  // says. Without Content-Length, the body runs to the end of the connection.
  std::optional<Reply> Read(bool head = false) {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    Reply reply;
    std::string_view head_text(buffer_.data(), end);
    size_t lineEnd = head_text.find("\r\n");
    std::string_view statusLine = head_text.substr(0, lineEnd);
    reply.version = std::string(statusLine.substr(0, statusLine.find(' ')));
    reply.status = std::stoi(std::string(statusLine.substr(statusLine.find(' ') + 1, 3)));
    while (lineEnd != std::string_view::npos) {
      size_t start = lineEnd + 2;
      lineEnd = head_text.find("\r\n", start);
      std::string_view line = head_text.substr(start, lineEnd - start);
      size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    buffer_.erase(0, end + 4);
    if (head || reply.status == 204 || reply.status == 304 || reply.status / 100 == 1) {
      return reply;
    }
    if (auto length = reply.Header("Content-Length")) {
      size_t want = std::stoul(*length);
      while (buffer_.size() < want) {
        if (!Fill()) return std::nullopt;
      }
      reply.body = buffer_.substr(0, want);
      buffer_.erase(0, want);
    } else {
      while (Fill()) {
      }
      reply.body = std::move(buffer_);
      buffer_.clear();
    }
    return reply;
  }

  // True when the server closes the connection (within the wait) with no bytes left unread.
  bool ClosedByServer() {
    while (Fill()) {
    }
    return eof_ && buffer_.empty();
  }

  // Bytes received but not yet consumed by Read.
  const std::string& pending() const { return buffer_; }

  // Waits up to `wait` for the server to close the connection (an end of stream or a reset),
  // keeping what arrives meanwhile; whether it did.
  bool WaitClosed(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!eof_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        eof_ = true;
      } else {
        buffer_.append(chunk, static_cast<size_t>(n));
      }
    }
    return true;
  }

  // Whether a reply (or anything) can be read within `wait`, without reading it.
  bool Readable(std::chrono::milliseconds wait) {
    if (!buffer_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }

  // Reads at most `bytes` of what has arrived, waiting up to `wait` for some; how many it read.
  size_t ReadSome(size_t bytes, std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return 0;
    std::string chunk(bytes, '\0');
    ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n <= 0) {
      eof_ = true;
      return 0;
    }
    buffer_.append(chunk.data(), static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }

 private:
  bool Fill() {
    if (eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kClientWaitMs) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace kestrix::http::testing
