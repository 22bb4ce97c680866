#include "internal/server/ratelimit_middleware.hpp"

#include <memory>

#include "pkg/logger/logger.hpp"
#include "pkg/ratelimit/ratelimit.hpp"

namespace kestrix::server {
namespace {

constexpr int kStatusTooManyRequests = 429;

// The reply of a request the limiter turned away: the error's text as an HTML body, no line
// feed added.
void Fail(http::ResponseWriter& w, const errors::Error& err, int status) {
  w.SetHeader("Content-Type", "text/html");
  w.WriteHeader(status);
  // The reply is already decided; a client that left cannot be told anything more.
  (void)w.Write(err.message());
}

}  // namespace

void AddRateLimitOptions(flags::Parser& parser, RateLimitOptions& options) {
  parser.AddDuration(
      {.name = "rate_limit_interval", .help = "rate limit interval", .defaultText = "1s"},
      options.interval);
  parser.AddInteger({.name = "rate_limit_size", .help = "rate limit size", .defaultText = "100"},
                    options.size);
  parser.AddSwitch({.name = "use_ratelimit", .help = "use rate limit"}, options.use);
}

std::optional<http::Handler> Ratelimit(std::chrono::nanoseconds interval, int64_t size,
                                       http::Handler next) {
  errors::Result<std::unique_ptr<ratelimit::RateLimiter>> made =
      ratelimit::NewRateLimiter(interval, size);
  if (!made.ok()) {
    logger::Errorf("ratelimit middleware init error: {}", made.error());
    return std::nullopt;
  }
  // The handler owns the limiter (and with it the refill thread); copies share it.
  std::shared_ptr<ratelimit::RateLimiter> limiter = std::move(made).value();
  return http::Handler(
      [limiter, next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
        if (errors::Error err = limiter->Get()) {
          Fail(w, err, kStatusTooManyRequests);
          return;
        }
        next(w, r);
      });
}

}  // namespace kestrix::server
