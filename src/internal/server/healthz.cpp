#include "internal/server/healthz.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/logger/logger.hpp"
#include "pkg/utf8/quote.hpp"

namespace kestrix::server {

namespace {

constexpr int kOK = 200;
constexpr int kInternalServerError = 500;

struct healthzResponse {
  std::string Status;   // "status"
  std::string Message;  // "message"
};

// A JSON string, escaped so that it is also safe inside HTML: "<", ">" and "&" become
// \u003c, \u003e and \u0026, as do the line and paragraph separators; bytes that are not
// valid UTF-8 become U+FFFD.
void AppendJSONString(std::string& out, std::string_view text) {
  utf8::AppendQuoted(out, text, utf8::kJsonInHtml);
}

// Compact JSON, keys in field order, and a line feed. Text fields always encode; the result
// type keeps the reply from ever starting before the whole body exists.
errors::Result<std::string> encodeHealthz(const healthzResponse& response) {
  std::string out = "{\"status\":";
  AppendJSONString(out, response.Status);
  out.append(",\"message\":");
  AppendJSONString(out, response.Message);
  out.append("}\n");
  return out;
}

}  // namespace

http::Handler HealthzHandler(std::string name) {
  return [message = fmt::format("{} is running normally.", name)](http::ResponseWriter& w,
                                                                  const http::Request& r) {
    const healthzResponse response{.Status = "ok", .Message = message};
    w.SetHeader("Content-Type", "application/json");
    errors::Result<std::string> body = encodeHealthz(response);
    if (!body.ok()) {
      logger::WithFields({{"method", r.method}, {"path", r.path}, {"error", body.error()}})
          .Error("Failed to encode healthz response");
      http::PlainError(w, "Internal Server Error", kInternalServerError);
      return;
    }
    w.WriteHeader(kOK);
    if (errors::Error err = w.Write(body.value())) {
      logger::WithFields({{"method", r.method}, {"path", r.path}, {"error", err}})
          .Error("Failed to write healthz response to client");
    }
  };
}

}  // namespace kestrix::server
