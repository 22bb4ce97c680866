// What an HTTP handler sees: the request, and a writer for its reply.
//
//   void Healthz(http::ResponseWriter& w, const http::Request& r) {
//     w.SetHeader("Content-Type", "application/json");
//     w.WriteHeader(200);
//     (void)w.Write(body);
//   }
//
// A request and its writer belong to the one connection thread that serves them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.hpp"

namespace kestrix::http {

struct Request {
  std::string method;     // as sent: "GET", "HEAD", "POST", ...
  std::string target;     // the request target as sent
  std::string path;       // the target's path, percent-decoded
  std::string rawQuery;   // the text after "?", undecoded, without the "?"
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received

  // The first value of a header field, by case-insensitive name; empty when absent.
  std::string_view Header(std::string_view name) const;
  // Every line of a header field, in order.
  std::vector<std::string_view> HeaderValues(std::string_view name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Sets a header field, replacing any value it had. No effect once the status is sent.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void DelHeader(std::string_view name) = 0;
  // Sends the status; only the first call counts. Write sends 200 first when nothing was sent.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes. Fails when the client is gone; for HEAD the bytes are dropped.
  virtual errors::Error Write(std::string_view body) = 0;
  // Write for a body handed over whole: a writer that keeps the reply in memory may take the
  // buffer itself instead of copying it, leaving `body` empty. By default it is copied.
  virtual errors::Error WriteOwned(std::string&& body) { return Write(body); }
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// The plain-text error reply: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the status, then the text and a line feed.
void PlainError(ResponseWriter& w, std::string_view text, int status);

// Whether two texts are equal but for the case of ASCII letters, as header field names and
// authentication schemes are compared.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace kestrix::http
