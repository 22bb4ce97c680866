// The limits that bound what any one client can cost the server: the read deadline, the idle
// limit, the write-progress limit, the chunk-extension and trailer limits, the connection cap,
// threads that idle connections do not take, and the cap on concurrent requests of one route.
// Limits are set short; every wait is bounded by the limit plus a generous slack.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/http/concurrency_limit.hpp"
#include "pkg/http/server.hpp"
#include "pkg/logger/logger_test_support.hpp"
#include "pkg/memory/buffer_pool.hpp"
#include "running_server.hpp"
#include "support/http_client.hpp"

namespace kestrix::http {
namespace {

using namespace std::chrono_literals;
using kestrix::testing::HttpConnection;
using kestrix::testing::HttpReply;
using testing::Blocking;
using testing::Clock;
using testing::Eventually;
using testing::Gate;
using testing::RunningServer;

// Short enough for a test, long enough that a loaded machine serves a good request within it.
constexpr auto kShortLimit = 400ms;
constexpr std::chrono::milliseconds kLimitSlack = 3s;
constexpr auto kNoLimit = std::chrono::hours(1);

constexpr const char* kGet = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";

void Hello(ResponseWriter& w, const Request&) { (void)w.Write("hello"); }

ServerOptions Limits(std::chrono::nanoseconds read, std::chrono::nanoseconds idle,
                     std::chrono::nanoseconds write) {
  ServerOptions options;
  options.readTimeout = read;
  options.idleTimeout = idle;
  options.writeTimeout = write;
  return options;
}

// Serves one request on `c` and checks its reply.
void ExpectServed(HttpConnection& c) {
  ASSERT_TRUE(c.Send(kGet));
  std::optional<HttpReply> reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hello");
}

struct SlowRequest {
  const char* name;
  std::string start;  // sent at once
  std::string drip;   // then sent every 100 ms, if any
};

TEST(LimitsTest, RequestsReadTooSlowlyAreDroppedAtTheReadDeadline) {
  RunningServer srv(Hello, Limits(kShortLimit, kNoLimit, kNoLimit));
  ASSERT_NE(srv.port(), 0);
  const SlowRequest cases[] = {
      {"nothing at all", "", ""},
      {"a partial request line", "GET /slow HT", ""},
      {"partial header fields", "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: ", ""},
      {"header fields at a byte per 100 ms", "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: ", "x"},
      {"a body at a byte per 100 ms", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n",
       "x"},
  };
  for (const SlowRequest& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection client(srv.port());
    ASSERT_TRUE(client.connected());
    const auto start = Clock::now();
    ASSERT_TRUE(client.Send(c.start));
    bool closed = false;
    while (!closed && Clock::now() - start < kShortLimit + kLimitSlack) {
      if (!c.drip.empty()) (void)client.Send(c.drip);
      closed = client.WaitClosed(100ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(client.pending(), "") << "a request never read whole gets no reply";
  }
  HttpConnection after(srv.port());
  ExpectServed(after);
}

TEST(LimitsTest, EachKeptAliveRequestHasItsOwnReadDeadlineFromItsFirstByte) {
  RunningServer srv(Hello, Limits(kShortLimit, kNoLimit, kNoLimit));
  HttpConnection c(srv.port());
  ExpectServed(c);
  // Waiting between requests is idle time, not reading time.
  std::this_thread::sleep_for(kShortLimit * 2);
  ExpectServed(c);
  // A request that starts and stalls is dropped at its own deadline.
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHo"));
  EXPECT_TRUE(c.WaitClosed(kShortLimit + kLimitSlack));
  EXPECT_EQ(c.pending(), "");
}

TEST(LimitsTest, AKeptAliveConnectionIsClosedAfterTheIdleLimit) {
  RunningServer srv(Hello, Limits(kNoLimit, kShortLimit, kNoLimit));
  HttpConnection c(srv.port());
  ExpectServed(c);
  EXPECT_TRUE(c.WaitClosed(kShortLimit + kLimitSlack));
  EXPECT_EQ(c.pending(), "");
}

struct EndlessStream {
  const char* name;
  std::string head;   // the request up to the part that never ends
  std::string piece;  // what is sent again and again
};

// However much the client streams, the reply is a 400 that comes once a few kilobytes of the
// endless part have been read: the server's buffer never holds more.
TEST(LimitsTest, AnEndlessChunkExtensionOrTrailerGets400Early) {
  RunningServer srv(Hello);
  const std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const EndlessStream cases[] = {
      {"a chunk extension", chunked + "5;name=", std::string(1024, 'a')},
      {"the last chunk's extension", chunked + "0;name=", std::string(1024, 'a')},
      {"a trailer field", chunked + "5\r\nhello\r\n0\r\nX-Trailer: ", std::string(1024, 'a')},
      {"trailer fields", chunked + "5\r\nhello\r\n0\r\n",
       "X-Trailer: " + std::string(50, 'a') + "\r\n"},
  };
  constexpr size_t kGiveUpBytes = size_t{4} * 1024 * 1024;
  constexpr size_t kRefusedWithin = size_t{256} * 1024;
  for (const EndlessStream& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection client(srv.port());
    ASSERT_TRUE(client.Send(c.head));
    size_t sent = 0;
    while (sent < kGiveUpBytes && !client.Readable(5ms)) {
      if (!client.Send(c.piece)) break;
      sent += c.piece.size();
    }
    std::optional<HttpReply> reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_LT(sent, kRefusedWithin);
  }
}

struct ChunkedCase {
  const char* name;
  std::string body;  // the chunked body after the header
  int status;
};

TEST(LimitsTest, ChunkExtensionsAndTrailersAreServedUpToTheirLimits) {
  ServerOptions options;
  options.maxChunkExtensionBytes = 64;
  options.maxTrailerBytes = 1024;
  RunningServer srv(Hello, options);
  std::string manyTrailers;
  for (int i = 0; i < 80; ++i)
    manyTrailers += "X-T" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
  const ChunkedCase cases[] = {
      {"a short extension", "5;name=value\r\nhello\r\n0\r\n\r\n", 200},
      {"an extension past the limit", "5;n=" + std::string(100, 'a') + "\r\nhello\r\n0\r\n\r\n",
       400},
      {"the last chunk's extension past the limit",
       "5\r\nhello\r\n0;n=" + std::string(100, 'a') + "\r\n\r\n", 400},
      {"a short trailer", "5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", 200},
      {"trailers past the limit", "5\r\nhello\r\n0\r\n" + manyTrailers + "\r\n", 400},
  };
  for (const ChunkedCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection client(srv.port());
    ASSERT_TRUE(
        client.Send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body));
    std::optional<HttpReply> reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
  }
}

// Empties the pool of reply buffers, so that a test can tell its own buffer coming back.
void DrainReplyBuffers() {
  while (memory::ReplyBuffers().Take(memory::BufferPool::kMinBytes).capacity() >=
         memory::BufferPool::kMinBytes) {
  }
}

TEST(LimitsTest, AReplyThatMakesNoProgressIsDroppedAndItsBufferFreed) {
  constexpr size_t kLarge = size_t{8} * 1024 * 1024;  // more than the socket buffers hold
  DrainReplyBuffers();
  std::atomic<bool> sent{false};
  RunningServer srv(
      [&sent](ResponseWriter& w, const Request&) {
        (void)w.WriteOwned(std::string(kLarge, 'x'));
        sent = true;
      },
      Limits(kNoLimit, kNoLimit, kShortLimit));
  constexpr int kTinyReceiveBuffer = 4096;
  HttpConnection c(srv.port(), {.receiveBuffer = kTinyReceiveBuffer});
  ASSERT_TRUE(c.Send("GET /large HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return sent.load(); }));
  // The client reads nothing: once the socket buffers are full the reply stalls, and the
  // connection goes at the write limit, its reply buffer freed with it: not even kept for a
  // later reply.
  EXPECT_TRUE(
      Eventually([&] { return srv.server().OpenConnections() == 0; }, kShortLimit + kLimitSlack));
  EXPECT_LT(memory::ReplyBuffers().Take(kLarge).capacity(), kLarge);
  EXPECT_TRUE(c.WaitClosed(kLimitSlack));
  EXPECT_LT(c.pending().size(), kLarge);
}

TEST(LimitsTest, AReaderThatKeepsTakingPiecesGetsAReplyLongerThanTheWriteLimit) {
  constexpr size_t kLarge = size_t{12} * 1024 * 1024;
  constexpr auto kWriteLimit = 1s;
  RunningServer srv(
      [](ResponseWriter& w, const Request&) { (void)w.Write(std::string(kLarge, 'y')); },
      Limits(kNoLimit, kNoLimit, kWriteLimit));
  constexpr int kReceiveBuffer = 128 * 1024;
  HttpConnection c(srv.port(), {.receiveBuffer = kReceiveBuffer});
  ASSERT_TRUE(c.Send(kGet));
  // About 6 MiB a second: the reply takes longer than the write limit, but never stalls that
  // long.
  constexpr size_t kPiece = 128 * 1024;
  const auto start = Clock::now();
  while (c.pending().size() < kLarge && Clock::now() - start < 30s) {
    if (c.ReadSome(kPiece, 1000ms) == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  std::optional<HttpReply> reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body.size(), kLarge);
}

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

TEST(LimitsTest, IdleConnectionsTakeNoThreads) {
  RunningServer srv(Hello, Limits(kNoLimit, kNoLimit, kNoLimit));
  {
    HttpConnection warm(srv.port());
    ExpectServed(warm);
  }
  ASSERT_TRUE(Eventually([&] { return srv.server().OpenConnections() == 0; }));
  const size_t threads = ThreadsOfThisProcess();
  constexpr size_t kIdle = 200;
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (size_t i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(srv.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  ASSERT_TRUE(Eventually([&] { return srv.server().OpenConnections() == kIdle; }));
  EXPECT_EQ(ThreadsOfThisProcess(), threads);
  HttpConnection busy(srv.port());
  ExpectServed(busy);
  EXPECT_EQ(ThreadsOfThisProcess(), threads);
}

TEST(LimitsTest, ConnectionsBeyondTheCapAreClosedAtOnceAndLoggedOnce) {
  logger::testing::LoggerGuard guard;
  std::shared_ptr<logger::testing::Writes> writes = guard.CaptureInMemory();
  {
    ServerOptions options = Limits(kNoLimit, kNoLimit, kNoLimit);
    options.maxConnections = 2;
    RunningServer srv(Hello, options);
    auto first = std::make_unique<HttpConnection>(srv.port());
    HttpConnection second(srv.port());
    ASSERT_TRUE(Eventually([&] { return srv.server().OpenConnections() == 2; }));
    for (int i = 0; i < 3; ++i) {
      HttpConnection extra(srv.port());
      ASSERT_TRUE(extra.connected());  // the kernel accepts it; the server closes it
      (void)extra.Send(kGet);
      EXPECT_TRUE(extra.WaitClosed(kLimitSlack)) << i;
      EXPECT_EQ(extra.pending(), "") << i;
    }
    ExpectServed(second);
    first.reset();
    ASSERT_TRUE(Eventually([&] { return srv.server().OpenConnections() == 1; }));
    HttpConnection later(srv.port());
    ExpectServed(later);
  }
  size_t lines = 0;
  for (const std::string& line : writes->calls) {
    if (line.find("connections are open, the most allowed") != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, 1u);
}

TEST(LimitsTest, RequestsBeyondARoutesCapGet503WhileOtherRoutesAnswer) {
  auto gate = std::make_shared<Gate>();
  Handler scrape = LimitConcurrency(2, Blocking(gate));
  ServerOptions options;
  options.maxHandlerThreads = 4;  // the cap and two more
  RunningServer srv(
      [scrape](ResponseWriter& w, const Request& r) {
        if (r.path == "/metrics") return scrape(w, r);
        (void)w.Write("ok");
      },
      options);
  const std::string metrics = "GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n";
  HttpConnection first(srv.port());
  HttpConnection second(srv.port());
  ASSERT_TRUE(first.Send(metrics));
  ASSERT_TRUE(second.Send(metrics));
  ASSERT_TRUE(gate->WaitEntered(2));

  HttpConnection third(srv.port());
  ASSERT_TRUE(third.Send(metrics));
  std::optional<HttpReply> refused = third.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "Limit of concurrent requests reached (2), try again later.\n");
  HttpConnection health(srv.port());
  ASSERT_TRUE(health.Send("GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::optional<HttpReply> healthy = health.Read();
  ASSERT_TRUE(healthy);
  EXPECT_EQ(healthy->body, "ok");

  gate->Release();
  for (HttpConnection* c : {&first, &second}) {
    std::optional<HttpReply> reply = c->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "done");
  }
}

}  // namespace
}  // namespace kestrix::http
