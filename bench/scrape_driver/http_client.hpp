// A minimal HTTP/1.1 client over one keep-alive loopback connection, enough to time scrapes as
// Prometheus makes them: GET with its scrape timeout header (10 s, Prometheus's default),
// optionally accepting one coding ("Accept-Encoding: gzip" as Prometheus sends, or zstd), a
// reply framed by Content-Length or sent in chunks (as Go's net/http sends a large one).
//
//   HttpClient client(port);
//   HttpReply r = client.Get("/metrics", Coding::kGzip);
//   if (!r.error.empty()) ...;   // r.seconds: request written to last byte read
//
// One client per thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrix::bench {

// The coding a request accepts; kIdentity sends no Accept-Encoding.
enum class Coding { kIdentity, kGzip, kZstd };

// "identity", "gzip" or "zstd".
std::string_view CodingName(Coding coding);

struct HttpReply {
  std::string error;  // empty on success
  int status = 0;
  std::string contentEncoding;
  std::string body;
  double seconds = 0;  // from the first byte of the request sent to the last byte of the reply
};

class HttpClient {
 public:
  explicit HttpClient(uint16_t port) : port_(port) {}
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one GET on the kept connection (opening it first when needed) and reads the reply.
  HttpReply Get(const std::string& path, Coding coding);

 private:
  bool connect(std::string& error);
  void close();

  uint16_t port_;
  int fd_ = -1;
  std::string buffer_;  // bytes read past the previous reply
};

}  // namespace kestrix::bench
