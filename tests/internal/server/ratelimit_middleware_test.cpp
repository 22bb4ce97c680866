// The limiting handler and the failure reply it writes.
#include "internal/server/ratelimit_middleware.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "pkg/http/fake_writer.hpp"
#include "pkg/logger/logger_test_support.hpp"
#include "pkg/logger/text_format.hpp"

namespace kestrix::server {
namespace {

using namespace std::chrono_literals;
using http::testing::FakeWriter;
using http::testing::MakeRequest;
using logger::testing::LoggerGuard;

// The message goes through the logger's own quoting, so the expected line follows its rules
// without repeating them here.
std::string LogLine(std::string_view level, std::string_view message) {
  std::string line = fmt::format("level={} msg=", level);
  logger::AppendQuotedValue(line, message);
  return line + "\n";
}

// A limiter in front of a handler that counts what reaches it.
struct Limited {
  // The inner handler captures this, so a Limited must stay where it was built for as long as its
  // handler, or a copy of that handler, is called. The tests keep it as a local and never move it.
  Limited(std::chrono::nanoseconds interval, int64_t size)
      : handler(Ratelimit(interval, size, [this](http::ResponseWriter& w, const http::Request&) {
          ++passed;
          w.WriteHeader(204);
        })) {}

  // Sends one request through; its reply.
  FakeWriter Pass() {
    FakeWriter w;
    (*handler)(w, MakeRequest("GET", "/metrics"));
    return w;
  }

  // Declared before handler, so it is already zero when the constructor builds the handler that
  // increments it.
  int passed = 0;
  // Empty when Ratelimit refuses its arguments. Pass dereferences it unchecked, so a test asserts
  // that it is set before the first request.
  std::optional<http::Handler> handler;
};

TEST(Ratelimit, LetsABurstOfItsSizeThroughThenAnswers429) {
  LoggerGuard guard;
  auto writes = guard.CaptureInMemory();
  Limited limited(1s, 100);  // the defaults
  ASSERT_TRUE(limited.handler);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(limited.Pass().status, 204) << i;
  }
  FakeWriter refused = limited.Pass();
  // The count stays at 100 after 101 requests: the refused one was answered by the limiter and did
  // not reach the inner handler.
  EXPECT_EQ(limited.passed, 100);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.Header("Content-Type"), "text/html");
  EXPECT_EQ(refused.body, "rate limited");
  EXPECT_TRUE(writes->calls.empty()) << "limiting is not logged";
}

TEST(Ratelimit, CopiesOfTheHandlerShareOneBucket) {
  // An interval of an hour keeps the bucket from refilling during the test, so the 429 below can
  // only come from the request that the copy let through.
  Limited limited(1h, 1);
  ASSERT_TRUE(limited.handler);
  http::Handler copy = *limited.handler;
  FakeWriter first;
  copy(first, MakeRequest("GET", "/"));
  EXPECT_EQ(first.status, 204);
  EXPECT_EQ(limited.Pass().status, 429);
}

TEST(Ratelimit, RefillsAfterTheInterval) {
  Limited limited(1ms, 1);
  ASSERT_TRUE(limited.handler);
  ASSERT_EQ(limited.Pass().status, 204);
  // The loop ends at the first request let through; the deadline only bounds a run in which none
  // ever is, so a slow machine does not fail the test.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool passedAgain = false;
  while (!passedAgain && std::chrono::steady_clock::now() < deadline) {
    passedAgain = limited.Pass().status == 204;
    if (!passedAgain) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(passedAgain);
}

TEST(Ratelimit, LogsWhyItCannotBeBuiltAndGivesNoMiddleware) {
  const struct {
    std::chrono::nanoseconds interval;
    int64_t size;
    const char* error;
  } cases[] = {
      {1s, 0, "limit must be greater than zero"},
      {0s, 100, "invalid limit"},
      {-1s, -1, "limit must be greater than zero"},  // the size is reported first
  };
  for (const auto& c : cases) {
    LoggerGuard guard;
    // Captured anew for each case, so the comparison below sees that case's line alone and also
    // fails if a second line is logged.
    auto writes = guard.CaptureInMemory();
    EXPECT_FALSE(Limited(c.interval, c.size).handler.has_value()) << c.error;
    EXPECT_EQ(writes->calls,
              (std::vector<std::string>{
                  LogLine("error", fmt::format("ratelimit middleware init error: {}", c.error))}));
  }
}

}  // namespace
}  // namespace kestrix::server
