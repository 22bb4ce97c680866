#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/server/icon.hpp"
#include "internal/server/server.hpp"
#include "pkg/http/fake_writer.hpp"
#include "pkg/prom/registry.hpp"

namespace kestrix::server {
namespace {

using http::testing::FakeWriter;
using http::testing::MakeRequest;
using ::testing::HasSubstr;

// A server whose HTTP service is set up from a given common configuration.
struct HttpService {
  prom::Registry registry;
  ExitSignal exit;
  Server server{"kestrix", "1.0.0", registry, exit};
  std::string banner;

  errors::Error SetUp(std::string metricsPath = "/metrics", std::string address = "127.0.0.1") {
    server.CommonConfig.MetricsPath = std::move(metricsPath);
    server.CommonConfig.Address = std::move(address);
    ::testing::internal::CaptureStdout();
    errors::Error err = server.setupHttpServer();
    banner = ::testing::internal::GetCapturedStdout();
    return err;
  }

  FakeWriter Serve(std::string method, std::string path, std::string query = "") {
    FakeWriter w;
    server.ServeHTTP(w, MakeRequest(std::move(method), std::move(path), std::move(query)));
    return w;
  }
};

TEST(HttpServiceTest, BannerNamesTheListenAddress) {
  struct Case {
    std::string address, banner;
  };
  const Case cases[] = {
      {"127.0.0.1", "Listening and serving kestrix on [http://127.0.0.1:8080]\n"},
      {"", "Listening and serving kestrix on [http://:8080]\n"},
      {"::1", "Listening and serving kestrix on [http://::1:8080]\n"},  // no brackets added
  };
  for (const Case& c : cases) {
    HttpService service;
    ASSERT_FALSE(service.SetUp("/metrics", c.address));
    EXPECT_EQ(service.banner, c.banner);
  }
}

TEST(HttpServiceTest, HealthzAnswersFixedJsonForAnyMethod) {
  HttpService service;
  ASSERT_FALSE(service.SetUp());
  for (const char* method : {"GET", "HEAD", "POST"}) {
    FakeWriter w = service.Serve(method, "/healthz");
    EXPECT_EQ(w.status, 200) << method;
    EXPECT_EQ(w.Header("Content-Type"), "application/json");
    EXPECT_EQ(w.body, "{\"status\":\"ok\",\"message\":\"kestrix is running normally.\"}\n");
  }
}

TEST(HttpServiceTest, HealthzEscapesTheNameForHtml) {
  HttpService service;
  service.server.Name = "<k&\"x\">\n\xff";
  FakeWriter w;
  service.server.healthzHandler(w, MakeRequest("GET", "/healthz"));
  EXPECT_EQ(w.body,
            "{\"status\":\"ok\",\"message\":\"\\u003ck\\u0026\\\"x\\\"\\u003e\\n\\ufffd is "
            "running normally.\"}\n");
}

TEST(HttpServiceTest, RoutesReachTheirHandlers) {
  HttpService service;
  ASSERT_FALSE(service.SetUp());
  FakeWriter page = service.Serve("GET", "/", "x=1");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_THAT(page.body, HasSubstr("<a href=\"/metrics\">Metrics</a>"));

  FakeWriter icon = service.Serve("GET", "/favicon.ico");
  EXPECT_EQ(icon.Header("Content-Type"), "image/x-icon");
  EXPECT_EQ(icon.body, IconBytes());

  FakeWriter metrics = service.Serve("GET", "/metrics");
  EXPECT_NE(metrics.status, 404);
  EXPECT_THAT(metrics.Header("Content-Type"), ::testing::StartsWith("text/plain"));

  for (const char* path : {"/healthz/", "/metrics/x", "/robots.txt"}) {
    FakeWriter w = service.Serve("GET", path);
    EXPECT_EQ(w.status, 404) << path;
    EXPECT_EQ(w.body, "404 page not found\n") << path;
  }
  FakeWriter moved = service.Serve("GET", "//healthz", "a=b");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Header("Location"), "/healthz?a=b");
}

TEST(HttpServiceTest, MetricsPathMovesTheEndpointAndTheLink) {
  HttpService service;
  ASSERT_FALSE(service.SetUp("/stats"));
  EXPECT_NE(service.Serve("GET", "/stats").status, 404);
  EXPECT_EQ(service.Serve("GET", "/metrics").status, 404);
  EXPECT_THAT(service.Serve("GET", "/").body, HasSubstr("<a href=\"/stats\">Metrics</a>"));
}

TEST(HttpServiceTest, SubtreeMetricsPathRedirectsItsRoot) {
  HttpService service;
  ASSERT_FALSE(service.SetUp("/metrics/"));
  EXPECT_NE(service.Serve("GET", "/metrics/x").status, 404);
  FakeWriter moved = service.Serve("GET", "/metrics");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Header("Location"), "/metrics/");
}

TEST(HttpServiceTest, MetricsPathThatIsNoPlainPathFailsSetUp) {
  for (const char* path : {"", "metrics", "host/metrics", "/", "/healthz", "/favicon.ico", "/a b",
                           "GET /m", "/{name}", "//metrics"}) {
    HttpService service;
    errors::Error err = service.SetUp(path);
    ASSERT_TRUE(err) << path;
    EXPECT_THAT(err.message(), HasSubstr("invalid metrics path")) << path;
    // Nothing is routed: the set-up stopped before the routes were fixed.
    EXPECT_EQ(service.Serve("GET", "/healthz").status, 404) << path;
  }
}

TEST(HttpServiceTest, FailingMiddlewareEndsTheRequest) {
  HttpService service;
  std::vector<std::string> seen;
  service.server.Use([&](Request& r) { seen.push_back("first " + r.Request.path); });
  service.server.Use([&](Request& r) {
    seen.push_back("second " + std::to_string(r.handlers.size()));
    if (r.Request.path == "/healthz") {
      r.Error = errors::Error("rate limited");
      r.Fail(429);
    }
  });
  service.server.Use([&](Request&) { seen.push_back("third"); });
  ASSERT_FALSE(service.SetUp());

  FakeWriter limited = service.Serve("GET", "/healthz");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.Header("Content-Type"), "text/html");
  EXPECT_EQ(limited.body, "rate limited");
  EXPECT_EQ(seen, (std::vector<std::string>{"first /healthz", "second 3"}));

  seen.clear();
  FakeWriter page = service.Serve("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(seen, (std::vector<std::string>{"first /", "second 3", "third"}));
}

}  // namespace
}  // namespace kestrix::server
