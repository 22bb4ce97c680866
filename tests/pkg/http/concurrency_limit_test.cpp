/*
 * Calls the wrapped handler directly, with fake writers in place of a server. In the first test a
 * Gate holds two calls inside the handler on threads of their own, so the limit is reached for
 * certain before the test's own thread makes the calls that must be refused. Releasing the gate
 * lets the held calls finish and frees their places. The second test covers the other way out of a
 * handler, an exception.
 */
#include "pkg/http/concurrency_limit.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_writer.hpp"
#include "pkg/logger/logger_test_support.hpp"
#include "running_server.hpp"

namespace kestrix::http {
namespace {

using testing::FakeWriter;
using testing::Gate;
using testing::MakeRequest;

TEST(LimitConcurrencyTest, PassesUpToTheLimitAndAnswers503Beyond) {
  logger::testing::LoggerGuard guard;
  std::shared_ptr<logger::testing::Writes> writes = guard.CaptureInMemory();
  auto gate = std::make_shared<Gate>();
  Handler limited = LimitConcurrency(2, testing::Blocking(gate));
  std::vector<std::thread> held;
  // Sized before the threads start: they hold references to the elements, which growth would move.
  std::vector<FakeWriter> heldWriters(2);
  for (FakeWriter& w : heldWriters) {
    held.emplace_back([&limited, &w] { limited(w, MakeRequest("GET", "/metrics")); });
  }
  ASSERT_TRUE(gate->WaitEntered(2));

  for (int i = 0; i < 3; ++i) {
    FakeWriter refused;
    limited(refused, MakeRequest("GET", "/metrics"));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(refused.body, "Limit of concurrent requests reached (2), try again later.\n");
  }
  gate->Release();
  // The join must come before the bodies are read, since the threads fill the writers without a
  // lock.
  for (std::thread& t : held) t.join();
  for (const FakeWriter& w : heldWriters) EXPECT_EQ(w.body, "done");

  // The places are free again.
  FakeWriter later;
  limited(later, MakeRequest("GET", "/metrics"));
  EXPECT_EQ(later.body, "done");

  // One warning for the burst.
  ASSERT_EQ(writes->calls.size(), 1u);
  EXPECT_NE(writes->calls[0].find("level=warning"), std::string::npos) << writes->calls[0];
  EXPECT_NE(writes->calls[0].find("GET /metrics refused with 503"), std::string::npos)
      << writes->calls[0];
}

TEST(LimitConcurrencyTest, AHandlerThatThrowsGivesItsPlaceBack) {
  Handler limited = LimitConcurrency(1, [](ResponseWriter&, const Request& r) {
    if (r.path == "/throw") throw std::runtime_error("boom");
  });
  // With a limit of 1, a place lost to the first throw would turn the second pass into a 503.
  for (int i = 0; i < 3; ++i) {
    FakeWriter w;
    EXPECT_THROW(limited(w, MakeRequest("GET", "/throw")), std::runtime_error);
  }
  FakeWriter w;
  limited(w, MakeRequest("GET", "/fine"));
  EXPECT_NE(w.status, 503);
}

}  // namespace
}  // namespace kestrix::http
