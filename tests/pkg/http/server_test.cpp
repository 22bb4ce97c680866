/*
 * Drives a live Server over loopback sockets and checks what comes back, from request parsing and
 * keep-alive to listen errors and shutdown. Where a running server is needed, RunningServer starts
 * ListenAndServe on another thread and waits for a port; the test then sends raw request text
 * through an HttpConnection and reads the replies in order. Handlers either answer at once or
 * block on a shared Gate, which lets a test hold a request in flight and release it at a chosen
 * moment. A successful Shutdown yields an Error that tests false, while the ListenAndServe it
 * ended returns ErrServerClosed. Connections are declared after their server, so they are
 * destroyed before its destructor shuts it down.
 */
#include "pkg/http/server.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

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
using testing::Gate;
using ::testing::HasSubstr;
using testing::kServerWait;
using testing::RunningServer;

constexpr auto kWait = kServerWait;

// Answers with what it saw of the request, so a test can check how it was read.
void Echo(ResponseWriter& w, const Request& r) {
  // The separators are written even when a part is empty: a POST to /p without query or X-Test
  // gives "POST /p ?  | ", with two spaces after the question mark.
  w.SetHeader("Content-Type", "text/plain");
  (void)w.Write(r.method + " " + r.path + " ? " + r.rawQuery + " | " +
                std::string(r.Header("X-Test")));
}

TEST(ServerTest, ServesGetHeadAndPostAlike) {
  RunningServer srv(Echo);
  ASSERT_NE(srv.port(), 0);
  HttpConnection c(srv.port());
  ASSERT_TRUE(c.connected());

  ASSERT_TRUE(c.Send("GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\nX-Test: v\r\n\r\n"));
  std::optional<HttpReply> get = c.Read();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->version, "HTTP/1.1");
  EXPECT_EQ(get->status, 200);
  // The path arrives percent-decoded (%20 has become a space), while the query is passed on as
  // sent.
  EXPECT_EQ(get->body, "GET /a b ? x=1 | v");
  EXPECT_EQ(get->Header("Content-Length"), std::to_string(get->body.size()));
  EXPECT_EQ(get->Header("Content-Type"), "text/plain");
  EXPECT_TRUE(get->Header("Date"));

  // HEAD: the length of the body GET would get, and no body; the next reply follows at once.
  ASSERT_TRUE(
      c.Send("HEAD /a%20b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"
             "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"));
  // The reader has to be told that this answers a HEAD: Content-Length announces bytes that never
  // come, and the reply to the POST already sent would be taken for them.
  std::optional<HttpReply> head = c.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // No X-Test this time, so the echo ends after the bar and its space: 18 bytes.
  EXPECT_EQ(head->Header("Content-Length"),
            std::to_string(std::string("HEAD /a b ? x=1 | ").size()));
  std::optional<HttpReply> post = c.Read();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, "POST /p ?  | ");
  // Nothing may be left over; a stray body after the HEAD reply or extra bytes after the POST
  // reply would show up here or spoil the read before.
  EXPECT_EQ(c.pending(), "");
}

// A body handed over whole is sent as written, with or without Write before or after it, and
// for HEAD only counted; its large buffer goes round the pool of reply buffers from request to
// request without changing what any reply holds.
TEST(ServerTest, ServesBodiesHandedOverWhole) {
  RunningServer srv([](ResponseWriter& w, const Request& r) {
    // The fill letter comes from the path length: "/owned" has 6 characters, so 'a' + 6 gives the
    // 'g' expected below.
    std::string large(memory::BufferPool::kMinBytes * 3,
                      static_cast<char>('a' + r.path.size() % 26));
    // The method is not looked at, so HEAD /owned takes the same branch as GET. The last branch
    // serves /owned-then-write.
    if (r.path == "/owned") {
      (void)w.WriteOwned(std::move(large));
    } else if (r.path == "/write-then-owned") {
      (void)w.Write("head:");
      (void)w.WriteOwned(std::string("tail"));
    } else {
      (void)w.WriteOwned(std::string("first;"));
      (void)w.Write("second");
    }
  });
  ASSERT_NE(srv.port(), 0);
  HttpConnection c(srv.port());
  ASSERT_TRUE(c.connected());
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(c.Send("GET /owned HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::optional<HttpReply> owned = c.Read();
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned->body, std::string(memory::BufferPool::kMinBytes * 3, 'g'));
    ASSERT_TRUE(c.Send("GET /write-then-owned HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::optional<HttpReply> mixed = c.Read();
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->body, "head:tail");
    ASSERT_TRUE(c.Send("GET /owned-then-write HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::optional<HttpReply> appended = c.Read();
    ASSERT_TRUE(appended);
    EXPECT_EQ(appended->body, "first;second");
    ASSERT_TRUE(c.Send("HEAD /owned HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::optional<HttpReply> head = c.Read(/*head=*/true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Header("Content-Length"), std::to_string(memory::BufferPool::kMinBytes * 3));
    EXPECT_EQ(head->body, "");
  }
}

TEST(ServerTest, KeepsHttp11ConnectionsAliveAcrossRequests) {
  RunningServer srv(Echo);
  HttpConnection c(srv.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send("GET /n" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::optional<HttpReply> reply = c.Read();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->body, "GET /n" + std::to_string(i) + " ?  | ");
    // HTTP/1.1 connections persist by default, so the reply need not say so.
    EXPECT_FALSE(reply->Header("Connection")) << i;
  }
  // Connection: close is honoured.
  ASSERT_TRUE(c.Send("GET /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  std::optional<HttpReply> last = c.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedByServer());
}

TEST(ServerTest, Http10ClosesUnlessKeepAliveAsked) {
  RunningServer srv(Echo);
  {
    HttpConnection c(srv.port());
    // No Host here: the field is mandatory only from HTTP/1.1 on.
    ASSERT_TRUE(c.Send("GET /old HTTP/1.0\r\n\r\n"));
    std::optional<HttpReply> reply = c.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->version, "HTTP/1.0");
    EXPECT_EQ(reply->body, "GET /old ?  | ");
    EXPECT_TRUE(c.ClosedByServer());
  }
  HttpConnection c(srv.port());
  // The second pass uses the same connection, so it succeeds only if the server kept it open after
  // the first reply.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.Send("GET /ka HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    std::optional<HttpReply> reply = c.Read();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->Header("Connection"), "keep-alive");
  }
}

TEST(ServerTest, BadRequestsGet400AndClose) {
  RunningServer srv(Echo);
  // 16384 bytes for one value, which puts the request head as a whole above 16 KiB.
  const std::string huge(16 * 1024, 'a');
  // The cases without a note are, in order: a request line without its parts, one with a part too
  // many, a header line without a colon, a broken percent escape, and a target that does not begin
  // with a slash.
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET /x HTTP/1.1 extra\r\nHost: h\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: h\r\nBad Header\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: h\r\nX-Big: " + huge + "\r\n\r\n",  // headers too large
      "GET /x HTTP/1.1\r\n\r\n",                                    // no Host
      "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET x HTTP/1.1\r\nHost: h\r\n\r\n",
  };
  for (const std::string& request : cases) {
    // Each case needs a connection of its own, since the server closes it after the 400.
    HttpConnection c(srv.port());
    ASSERT_TRUE(c.Send(request));
    std::optional<HttpReply> reply = c.Read();
    // Only the first 40 characters are printed, to keep the oversized request out of the failure
    // message.
    ASSERT_TRUE(reply) << request.substr(0, 40);
    EXPECT_EQ(reply->status, 400) << request.substr(0, 40);
    EXPECT_TRUE(c.ClosedByServer()) << request.substr(0, 40);
  }
  // The server goes on serving.
  HttpConnection c(srv.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::optional<HttpReply> ok = c.Read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST(ServerTest, ThrowingHandlerGives500AndServerSurvives) {
  RunningServer srv([](ResponseWriter&, const Request& r) {
    if (r.path == "/throw") throw std::runtime_error("boom");
  });
  HttpConnection c(srv.port());
  ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::optional<HttpReply> reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  // Sent on the same connection: an exception in a handler costs that request a 500, not the
  // client its connection.
  ASSERT_TRUE(c.Send("GET /fine HTTP/1.1\r\nHost: h\r\n\r\n"));
  reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // For /fine the handler returns without writing anything, which still makes a complete 200 reply
  // with an empty body.
  EXPECT_EQ(reply->Header("Content-Length"), "0");
}

TEST(ServerTest, AnswersExpectContinueBeforeTheBody) {
  RunningServer srv(Echo);
  HttpConnection c(srv.port());
  ASSERT_TRUE(
      c.Send("PUT /up HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  // The body is held back until this interim reply arrives; the final reply comes as a second one
  // on the same connection.
  std::optional<HttpReply> interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("abc"));
  std::optional<HttpReply> reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "PUT /up ?  | ");
}

TEST(ServerTest, ServesConnectionsConcurrently) {
  auto gate = std::make_shared<Gate>();
  Handler blocking = Blocking(gate);
  RunningServer srv([blocking](ResponseWriter& w, const Request& r) {
    if (r.path == "/slow") return blocking(w, r);
    (void)w.Write("fast");
  });
  HttpConnection slow(srv.port());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Waiting until the slow handler is inside proves that the two requests overlap; without it, a
  // server taking one connection at a time might pass by luck.
  ASSERT_TRUE(gate->WaitEntered());
  HttpConnection fast(srv.port());
  ASSERT_TRUE(fast.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::optional<HttpReply> reply = fast.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "fast");
  // Must come before the slow reply is read: until released, the handler stays blocked for up to
  // twice kServerWait.
  gate->Release();
  reply = slow.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "done");
}

// ListenAndServe for an address that must not listen; bounded, in case it does.
errors::Error ListenError(const std::string& address) {
  Server server(address, Echo);
  auto result = std::async(std::launch::async, [&] { return server.ListenAndServe(); });
  // A server still listening after kWait is shut down and reported as an empty Error, which the
  // caller's EXPECT_TRUE(err) turns into a failure.
  if (result.wait_for(kWait) != std::future_status::ready) {
    (void)server.Shutdown(Clock::now() + kWait);
    result.wait();
    return errors::Error();
  }
  return result.get();
}

TEST(ServerTest, ListenErrorsReturnAtOnce) {
  // Stays alive for the whole test, so that its port is still occupied when the first case tries
  // to bind it.
  RunningServer taken(Echo);
  ASSERT_NE(taken.port(), 0);
  struct Case {
    std::string address, want;
  };
  // "::1:80x" must fail on its colons before its port is looked at; 99999 exceeds 65535, the
  // highest port; and the .invalid domain is reserved, so the lookup cannot succeed.
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(taken.port()), "in use"},
      {"::1:8080", "too many colons"},
      {"::1:80x", "too many colons"},
      {"127.0.0.1", "missing port"},
      {"[::1:8080", "missing ']'"},
      {"127.0.0.1:99999", "invalid port"},
      {"no-such-host.invalid:0", "lookup no-such-host.invalid"},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    errors::Error err = ListenError(c.address);
    EXPECT_TRUE(err) << c.address;
    EXPECT_NE(err, ErrServerClosed()) << c.address;
    EXPECT_THAT(err.message(), HasSubstr(c.want)) << c.address;
    EXPECT_LT(Clock::now() - start, kWait) << c.address;
  }
}

bool Ipv6LoopbackUsable() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // Zeroed, so the port is 0 and the system picks a free one: a failed bind then points to the
  // address, not to a port in use. Creating the socket is not proof enough, as it can succeed
  // where ::1 is not configured.
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(ServerTest, ListensOnEveryInterfaceAndOnBracketedIpv6) {
  {
    RunningServer all(Echo, ":0");
    ASSERT_NE(all.port(), 0);
    HttpConnection c(all.port());  // reaches it over IPv4 loopback
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(c.Read());
  }
  // Checked only after the IPv4 part, which therefore runs on hosts without IPv6 too.
  if (!Ipv6LoopbackUsable()) GTEST_SKIP() << "no IPv6 loopback here";
  RunningServer v6(Echo, "[::1]:0");
  EXPECT_NE(v6.port(), 0);
  (void)v6.server().Shutdown(Clock::now() + kWait);
  // Result takes the value out of the future, so it can be called once per server; without the
  // Shutdown before it, it would wait out its limit and return a different error.
  EXPECT_EQ(v6.Result(), ErrServerClosed());
}

TEST(ServerTest, ShutdownClosesIdleConnectionsAtOnce) {
  RunningServer srv(Echo);
  HttpConnection idle(srv.port());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Reading the reply first leaves this connection with no request outstanding when Shutdown
  // begins.
  ASSERT_TRUE(idle.Read());
  HttpConnection silent(srv.port());  // connected, never sent anything
  ASSERT_TRUE(silent.connected());

  const auto start = Clock::now();
  EXPECT_FALSE(srv.server().Shutdown(start + kWait));
  // Well below the deadline of kWait, so a Shutdown that merely waited for its deadline would fail
  // here.
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(srv.Result(), ErrServerClosed());
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_TRUE(silent.ClosedByServer());
  HttpConnection late(srv.port());
  EXPECT_FALSE(late.connected());
}

TEST(ServerTest, ShutdownLetsBusyRequestFinishThenCloses) {
  auto gate = std::make_shared<Gate>();
  RunningServer srv(Blocking(gate));
  HttpConnection c(srv.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(gate->WaitEntered());

  // Shutdown blocks this thread until the request is done, so another one has to open the gate;
  // the 50 ms give Shutdown time to start while the handler is still busy.
  std::thread releaser([gate] {
    std::this_thread::sleep_for(50ms);
    gate->Release();
  });
  EXPECT_FALSE(srv.server().Shutdown(Clock::now() + kWait));
  // Joined before the first ASSERT that could leave the test, because destroying a joinable
  // std::thread terminates the program.
  releaser.join();
  EXPECT_EQ(srv.Result(), ErrServerClosed());
  std::optional<HttpReply> reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "done");
  // The client did not ask for a close; the server announces it because it is shutting down.
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedByServer());
}

TEST(ServerTest, ShutdownStopsAtDeadlineWhenHandlerHangs) {
  auto gate = std::make_shared<Gate>();
  RunningServer srv(Blocking(gate));
  HttpConnection c(srv.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(gate->WaitEntered());

  constexpr auto kDeadline = 300ms;
  const auto start = Clock::now();
  errors::Error err = srv.server().Shutdown(start + kDeadline);
  const auto took = Clock::now() - start;
  EXPECT_EQ(err, ErrDeadlineExceeded());
  EXPECT_GE(took, kDeadline);
  // Shutdown has to return between 300 and 800 ms: not before the deadline, and not by waiting for
  // the handler, which nobody has released yet.
  EXPECT_LT(took, kDeadline + 500ms);
  EXPECT_EQ(srv.Result(), ErrServerClosed());  // the listener closed long before

  // The busy connection was left alone: released, it still gets its reply.
  gate->Release();
  std::optional<HttpReply> reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "done");
  EXPECT_TRUE(c.ClosedByServer());
}

TEST(ServerTest, ShutdownBeforeListeningMakesListenReturnClosed) {
  // A bare Server, since RunningServer would start listening in its constructor, before Shutdown
  // could be called.
  Server server("127.0.0.1:0", Echo);
  EXPECT_FALSE(server.Shutdown(Clock::now() + kWait));
  EXPECT_EQ(server.ListenAndServe(), ErrServerClosed());
  // Still 0, as no port was ever bound.
  EXPECT_EQ(server.LocalPort(), 0);
}

}  // namespace
}  // namespace kestrix::http
