#include "internal/server/ratelimit_middleware.hpp"

#include <memory>

#include "pkg/flags/command_line.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/ratelimit/ratelimit.hpp"

namespace kestrix::server {
namespace {

// Rate limiting comes last in the help text.
constexpr int kRateLimitIntervalPlace = 300;
constexpr int kRateLimitSizePlace = 301;
constexpr int kUseRatelimitPlace = 302;

constexpr int kStatusTooManyRequests = 429;

std::chrono::nanoseconds& rateLimitInterval() {
  static std::chrono::nanoseconds interval{0};
  return interval;
}
int64_t& rateLimitSize() {
  static int64_t size = 0;
  return size;
}
bool& useRatelimit() {
  static bool on = false;
  return on;
}

const bool kRegistered = [] {
  flags::Parser& parser = flags::CommandLine();
  parser.AddDuration({.place = kRateLimitIntervalPlace,
                      .name = "rate_limit_interval",
                      .help = "rate limit interval",
                      .defaultText = "1s"},
                     rateLimitInterval());
  parser.AddInteger({.place = kRateLimitSizePlace,
                     .name = "rate_limit_size",
                     .help = "rate limit size",
                     .defaultText = "100"},
                    rateLimitSize());
  parser.AddSwitch({.place = kUseRatelimitPlace, .name = "use_ratelimit", .help = "use rate limit"},
                   useRatelimit());
  return true;
}();

}  // namespace

std::chrono::nanoseconds RateLimitIntervalOption() { return rateLimitInterval(); }
int64_t RateLimitSizeOption() { return rateLimitSize(); }
bool UseRatelimitOption() { return useRatelimit(); }

std::optional<HandlerFunc> Ratelimit(std::chrono::nanoseconds interval, int64_t size) {
  errors::Result<std::unique_ptr<ratelimit::RateLimiter>> made =
      ratelimit::NewRateLimiter(interval, size);
  if (!made.ok()) {
    logger::Errorf("ratelimit middleware init error: {}", made.error());
    return std::nullopt;
  }
  // The middleware owns the limiter, and the server keeps the middleware for the whole run.
  std::shared_ptr<ratelimit::RateLimiter> limiter = std::move(made).value();
  return HandlerFunc([limiter](Request& request) {
    if (errors::Error err = limiter->Get()) {
      request.Error = std::move(err);
      request.Fail(kStatusTooManyRequests);
    }
  });
}

}  // namespace kestrix::server
