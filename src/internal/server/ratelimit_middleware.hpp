// The request-limiting middleware and its three command-line options.
// The option values are written while the command line is parsed and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "internal/server/request.hpp"

namespace kestrix::server {

std::chrono::nanoseconds RateLimitIntervalOption();  // --rate_limit_interval, default 1s
int64_t RateLimitSizeOption();                       // --rate_limit_size, default 100
bool UseRatelimitOption();                           // --use_ratelimit, default off

// A middleware that takes one token per request and fails the request with 429 when none is
// left; none (after logging why) when the limiter cannot be built.
std::optional<HandlerFunc> Ratelimit(std::chrono::nanoseconds interval, int64_t size);

}  // namespace kestrix::server
