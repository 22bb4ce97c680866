// Connections that speak TLS, chosen per connection by the server's TLS hook: a request over TLS
// gets its reply, a plain request to a TLS connection is refused, a handshake that stalls is
// dropped at the read deadline, and a hook that fails closes the connection and says why. The
// certificate is made for the test by the openssl command and removed with it.
#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdlib>
#include <memory>
#include <string>

#include "pkg/http/server.hpp"
#include "pkg/logger/logger_test_support.hpp"
#include "running_server.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace kestrix::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kestrix::testing::HttpConnection;
using kestrix::testing::HttpReply;
using testing::RunningServer;

constexpr auto kTlsReadLimit = 500ms;
constexpr auto kTlsSlack = 3s;

// A self-signed certificate and its key in a scratch folder; empty paths when openssl fails.
class SelfSigned {
 public:
  SelfSigned() {
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout '" +
        (dir_ / "key.pem") + "' -out '" + (dir_ / "cert.pem") + "' >/dev/null 2>&1";
    made_ = std::system(command.c_str()) == 0;
  }

  bool made() const { return made_; }

  // A server context on the certificate.
  TlsContextPtr Context() const {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file(dir_ / "cert.pem");
    ctx->use_private_key_file(dir_ / "key.pem", asio::ssl::context::pem);
    return ctx;
  }

 private:
  kestrix::testing::TempDir dir_;
  bool made_ = false;
};

ServerOptions TlsOptions(TlsContextFunc hook) {
  ServerOptions options;
  options.readTimeout = kTlsReadLimit;
  options.tls = std::move(hook);
  return options;
}

void Greet(ResponseWriter& w, const Request& r) { (void)w.Write("secret " + r.path); }

constexpr kestrix::testing::HttpOptions kOverTls{.tls = true, .wait = kTlsSlack};

// One GET over TLS: the status and the body, or "no reply".
std::string GetOverTls(uint16_t port, const std::string& target) {
  std::optional<HttpReply> reply =
      kestrix::testing::HttpRequest(port, "GET", target, {}, kTlsSlack, kOverTls);
  return reply ? std::to_string(reply->status) + " " + reply->body : "no reply";
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cert_.made()) GTEST_SKIP() << "openssl could not make a certificate";
  }
  SelfSigned cert_;
};

TEST_F(TlsTest, ARequestOverTlsGetsItsReply) {
  TlsContextPtr ctx = cert_.Context();
  RunningServer srv(Greet, TlsOptions([ctx] { return errors::Result<TlsContextPtr>(ctx); }));
  EXPECT_EQ(GetOverTls(srv.port(), "/a"), "200 secret /a");
  EXPECT_EQ(GetOverTls(srv.port(), "/b"), "200 secret /b");
}

TEST_F(TlsTest, TheServerEndsATlsConnectionWithCloseNotify) {
  TlsContextPtr ctx = cert_.Context();
  RunningServer srv(Greet, TlsOptions([ctx] { return errors::Result<TlsContextPtr>(ctx); }));
  HttpConnection tls(srv.port(), kOverTls);
  ASSERT_TRUE(tls.connected());
  // HTTP/1.0 without keep-alive: the server ends the connection after its reply.
  ASSERT_TRUE(tls.Send("GET /bye HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(tls.WaitClosed(kTlsSlack));
  EXPECT_NE(tls.pending().find("secret /bye"), std::string::npos) << tls.pending();
  // A TLS end announced by the server reads as a clean end of the stream, not a cut.
  EXPECT_TRUE(tls.endedCleanly());
}

TEST_F(TlsTest, APlainRequestToATlsConnectionIsRefused) {
  TlsContextPtr ctx = cert_.Context();
  RunningServer srv(Greet, TlsOptions([ctx] { return errors::Result<TlsContextPtr>(ctx); }));
  HttpConnection plain(srv.port());
  ASSERT_TRUE(plain.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(plain.WaitClosed(kTlsSlack));
  EXPECT_EQ(plain.pending().find("secret"), std::string::npos) << plain.pending();
}

TEST_F(TlsTest, AStalledHandshakeIsDroppedAtTheReadDeadline) {
  TlsContextPtr ctx = cert_.Context();
  RunningServer srv(Greet, TlsOptions([ctx] { return errors::Result<TlsContextPtr>(ctx); }));
  for (const std::string& start : {std::string(), std::string("\x16\x03\x01", 3)}) {
    HttpConnection stalled(srv.port());
    ASSERT_TRUE(stalled.Send(start));
    EXPECT_TRUE(stalled.WaitClosed(kTlsReadLimit + kTlsSlack)) << start.size();
  }
}

TEST_F(TlsTest, TheHookChoosesPerConnectionAndItsFailureClosesTheConnection) {
  logger::testing::LoggerGuard guard;
  std::shared_ptr<logger::testing::Writes> writes = guard.CaptureInMemory();
  {
    TlsContextPtr ctx = cert_.Context();
    auto calls = std::make_shared<std::atomic<int>>(0);
    // Every first connection of three is plain, every second TLS, every third refused.
    RunningServer srv(Greet, TlsOptions([ctx, calls]() -> errors::Result<TlsContextPtr> {
                        switch ((*calls)++ % 3) {
                          case 0:
                            return TlsContextPtr();
                          case 1:
                            return ctx;
                          default:
                            return errors::Error("no certificate loaded");
                        }
                      }));
    HttpConnection plain(srv.port());
    ASSERT_TRUE(plain.Send("GET /p HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::optional<HttpReply> reply = plain.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "secret /p");
    EXPECT_EQ(GetOverTls(srv.port(), "/t"), "200 secret /t");
    HttpConnection refused(srv.port());
    EXPECT_TRUE(refused.WaitClosed(kTlsSlack));
    EXPECT_EQ(refused.pending(), "");
  }
  ASSERT_EQ(writes->calls.size(), 1u);
  EXPECT_NE(writes->calls[0].find("no TLS configuration: no certificate loaded"), std::string::npos)
      << writes->calls[0];
}

}  // namespace
}  // namespace kestrix::http
