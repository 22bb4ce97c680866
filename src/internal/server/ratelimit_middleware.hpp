// Request limiting: its three command-line options, and the handler that takes one token of a
// token bucket per request before it passes the request on.
//
//   RateLimitOptions options;                       // registered with the parser by AddOptions
//   if (options.use) {
//     if (auto limited = Ratelimit(options.interval, options.size, router)) handler = *limited;
//   }
//
// The options are written while the command line is parsed and only read afterwards. The
// handler may serve many requests at once; copies of it share one bucket.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "pkg/flags/parser.hpp"
#include "pkg/http/handler.hpp"

namespace kestrix::server {

struct RateLimitOptions {
  std::chrono::nanoseconds interval{0};  // --rate_limit_interval, default 1s
  int64_t size = 0;                      // --rate_limit_size, default 100
  bool use = false;                      // --use_ratelimit, default off
};

// Registers the three options, in this order, bound to `options`, which must outlive `parser`.
void AddRateLimitOptions(flags::Parser& parser, RateLimitOptions& options);

// A handler that takes one token per request and passes the request to `next`; when no token is
// left it answers 429 with Content-Type "text/html" and the body "rate limited" itself. None
// (after logging why at error) when the bucket cannot be built from `interval` and `size`.
std::optional<http::Handler> Ratelimit(std::chrono::nanoseconds interval, int64_t size,
                                       http::Handler next);

}  // namespace kestrix::server
