// The limiting middleware, its options and the failure reply it writes.
#include "internal/server/ratelimit_middleware.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "internal/server/command_line_guard.hpp"
#include "internal/server/request.hpp"
#include "pkg/flags/command_line.hpp"
#include "pkg/http/fake_writer.hpp"
#include "pkg/logger/logger_test_support.hpp"
#include "pkg/logger/text_format.hpp"

namespace kestrix::server {
namespace {

using namespace std::chrono_literals;
using http::testing::FakeWriter;
using http::testing::MakeRequest;
using logger::testing::LoggerGuard;

std::string LogLine(std::string_view level, std::string_view message) {
  std::string line = fmt::format("level={} msg=", level);
  logger::AppendQuotedValue(line, message);
  return line + "\n";
}

// Runs one request through a middleware; returns the reply and the request's error.
struct Passed {
  FakeWriter reply;
  errors::Error error;
};

Passed Pass(const HandlerFunc& middleware) {
  static const std::vector<HandlerFunc> kNoHandlers;
  http::Request incoming = MakeRequest("GET", "/metrics");
  Passed out;
  Request request{
      .Request = incoming, .ResponseWriter = out.reply, .Error = {}, .handlers = kNoHandlers};
  middleware(request);
  out.error = request.Error;
  return out;
}

TEST(Request, FailWritesTheErrorAsAnHtmlReplyWithoutALineFeed) {
  static const std::vector<HandlerFunc> kNoHandlers;
  http::Request incoming = MakeRequest("GET", "/");
  FakeWriter w;
  Request request{.Request = incoming,
                  .ResponseWriter = w,
                  .Error = errors::Error("nope"),
                  .handlers = kNoHandlers};
  request.Fail(503);
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.Header("Content-Type"), "text/html");
  EXPECT_EQ(w.body, "nope");
}

TEST(RatelimitOptions, DefaultToOneSecondAHundredAndOff) {
  testing::CommandLineGuard commandLine;
  std::vector<std::string> none;
  ASSERT_EQ(flags::CommandLine().Parse(none).kind, flags::Outcome::Kind::kOk);
  EXPECT_EQ(RateLimitIntervalOption(), 1s);
  EXPECT_EQ(RateLimitSizeOption(), 100);
  EXPECT_FALSE(UseRatelimitOption());

  std::vector<std::string> args{"--use_ratelimit", "--rate_limit_size=2.9",
                                "--rate_limit_interval=1m30s"};
  ASSERT_EQ(flags::CommandLine().Parse(args).kind, flags::Outcome::Kind::kOk);
  EXPECT_EQ(RateLimitIntervalOption(), 90s);
  EXPECT_EQ(RateLimitSizeOption(), 2);
  EXPECT_TRUE(UseRatelimitOption());
}

TEST(Ratelimit, LetsABurstOfItsSizeThroughThenAnswers429) {
  LoggerGuard guard;
  auto writes = guard.CaptureInMemory();
  std::optional<HandlerFunc> middleware = Ratelimit(1s, 100);  // the defaults
  ASSERT_TRUE(middleware);
  for (int i = 0; i < 100; ++i) {
    Passed passed = Pass(*middleware);
    ASSERT_FALSE(passed.error) << i;
    ASSERT_EQ(passed.reply.status, 0) << "a passing request gets no reply from the middleware";
  }
  Passed limited = Pass(*middleware);
  EXPECT_EQ(limited.error.message(), "rate limited");
  EXPECT_EQ(limited.reply.status, 429);
  EXPECT_EQ(limited.reply.Header("Content-Type"), "text/html");
  EXPECT_EQ(limited.reply.body, "rate limited");
  EXPECT_TRUE(writes->calls.empty()) << "limiting is not logged";
}

TEST(Ratelimit, CopiesOfTheMiddlewareShareOneBucket) {
  std::optional<HandlerFunc> middleware = Ratelimit(1h, 1);
  ASSERT_TRUE(middleware);
  HandlerFunc copy = *middleware;
  EXPECT_FALSE(Pass(copy).error);
  EXPECT_EQ(Pass(*middleware).reply.status, 429);
}

TEST(Ratelimit, RefillsAfterTheInterval) {
  std::optional<HandlerFunc> middleware = Ratelimit(1ms, 1);
  ASSERT_TRUE(middleware);
  ASSERT_FALSE(Pass(*middleware).error);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool passedAgain = false;
  while (!passedAgain && std::chrono::steady_clock::now() < deadline) {
    passedAgain = !Pass(*middleware).error;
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
    auto writes = guard.CaptureInMemory();
    EXPECT_FALSE(Ratelimit(c.interval, c.size).has_value()) << c.error;
    EXPECT_EQ(writes->calls,
              (std::vector<std::string>{
                  LogLine("error", fmt::format("ratelimit middleware init error: {}", c.error))}));
  }
}

}  // namespace
}  // namespace kestrix::server
