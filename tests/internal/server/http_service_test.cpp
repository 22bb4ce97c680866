/*
 * Builds the whole HTTP service from a configuration and sends requests straight to its handler,
 * without a socket, then compares status, headers and body. A test first changes the options it
 * cares about in a Service, then calls SetUp, which builds the handler, and then calls Serve as
 * often as it needs. The options have to be set before SetUp because that is where they are handed
 * to BuildHttpService. The exception is the escaping test, which calls the health handler
 * directly.
 */
#include "internal/server/http_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/server/healthz.hpp"
#include "internal/server/icon.hpp"
#include "pkg/http/fake_writer.hpp"
#include "pkg/prom/registry.hpp"

namespace kestrix::server {
namespace {

using http::testing::FakeWriter;
using http::testing::MakeRequest;
using ::testing::HasSubstr;

// The HTTP service built from a given common configuration.
struct Service {
  // These are members, not locals of SetUp, so that they live as long as the handler that was
  // built from them.
  prom::Registry registry;
  exporter::Registry collectors;
  exporter::Config common = exporter::DefaultConfig();
  RateLimitOptions rateLimit;
  // The lambda changes one field and leaves the others at the defaults of WebOptions.
  WebOptions web = [] {
    WebOptions o;
    o.maxRequests = 40;
    return o;
  }();
  std::string name = "kestrix";
  std::string version = "1.0.0";
  std::string banner;
  // Assigned only after a successful build, so tests assert on SetUp before they call Serve.
  http::Handler handler;
  std::function<errors::Error()> reload;                             // the lifecycle API, when set
  std::function<std::vector<metrics::ScriptReadiness>()> readiness;  // the readiness answer

  // Returns an empty error on success. ASSERT_FALSE on the result therefore means that the service
  // was built, and a true result means that it was refused.
  errors::Error SetUp(std::string metricsPath = "/metrics", std::string address = "127.0.0.1") {
    common.MetricsPath = std::move(metricsPath);
    common.Address = std::move(address);
    ::testing::internal::CaptureStdout();
    // Standard output is captured around this call because the banner is printed while the service
    // is built.
    errors::Result<HttpService> built = BuildHttpService({.name = name,
                                                          .version = version,
                                                          .common = common,
                                                          .rateLimit = rateLimit,
                                                          .web = web,
                                                          .promReg = registry,
                                                          .collectors = collectors,
                                                          .reload = reload,
                                                          .readiness = readiness});
    // The capture ends before the error check: GoogleTest allows one capture of stdout at a time,
    // so an early return that left it open would break the next SetUp.
    banner = ::testing::internal::GetCapturedStdout();
    if (!built.ok()) return built.error();
    handler = built.value().handler;
    return {};
  }

  // Each call gets a fresh writer, so no status, header or body carries over from an earlier
  // request. The path and the query are passed separately.
  FakeWriter Serve(std::string method, std::string path, std::string query = "") {
    FakeWriter w;
    handler(w, MakeRequest(std::move(method), std::move(path), std::move(query)));
    return w;
  }
};

TEST(HttpServiceTest, BannerNamesTheListenAddress) {
  struct Case {
    std::string address, banner;
  };
  // SetUp leaves the port as DefaultConfig gives it, so 8080 appears in each banner. An empty
  // address leaves the host part empty.
  const Case cases[] = {
      {"127.0.0.1", "Listening and serving kestrix on [http://127.0.0.1:8080]\n"},
      {"", "Listening and serving kestrix on [http://:8080]\n"},
      {"::1", "Listening and serving kestrix on [http://::1:8080]\n"},  // no brackets added
  };
  for (const Case& c : cases) {
    Service service;
    ASSERT_FALSE(service.SetUp("/metrics", c.address));
    EXPECT_EQ(service.banner, c.banner);
  }
}

TEST(HttpServiceTest, HealthzAnswersFixedJsonForAnyMethod) {
  Service service;
  ASSERT_FALSE(service.SetUp());
  // HEAD expects the same body as GET: the handler writes it whatever the method, and the fake
  // writer keeps it.
  for (const char* method : {"GET", "HEAD", "POST"}) {
    FakeWriter w = service.Serve(method, "/healthz");
    EXPECT_EQ(w.status, 200) << method;
    EXPECT_EQ(w.Header("Content-Type"), "application/json");
    EXPECT_EQ(w.body, "{\"status\":\"ok\",\"message\":\"kestrix is running normally.\"}\n");
  }
}

TEST(HttpServiceTest, HealthzEscapesTheNameForHtml) {
  FakeWriter w;
  HealthzHandler("<k&\"x\">\n\xff")(w, MakeRequest("GET", "/healthz"));
  EXPECT_EQ(w.body,
            "{\"status\":\"ok\",\"message\":\"\\u003ck\\u0026\\\"x\\\"\\u003e\\n\\ufffd is "
            "running normally.\"}\n");
}

TEST(HttpServiceTest, RoutesReachTheirHandlers) {
  Service service;
  ASSERT_FALSE(service.SetUp());
  // The query takes no part in choosing the route, so the landing page still answers.
  FakeWriter page = service.Serve("GET", "/", "x=1");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_THAT(page.body, HasSubstr("<a href=\"/metrics\">Metrics</a>"));

  FakeWriter icon = service.Serve("GET", "/favicon.ico");
  EXPECT_EQ(icon.Header("Content-Type"), "image/x-icon");
  EXPECT_EQ(icon.body, IconBytes());

  FakeWriter metrics = service.Serve("GET", "/metrics");
  // Only the route is checked here, so any status but 404 will do.
  EXPECT_NE(metrics.status, 404);
  EXPECT_THAT(metrics.Header("Content-Type"), ::testing::StartsWith("text/plain"));

  // Routes match the exact path: a trailing slash or a further segment is not found, and the
  // landing page at / does not catch the rest.
  for (const char* path : {"/healthz/", "/metrics/x", "/robots.txt"}) {
    FakeWriter w = service.Serve("GET", path);
    EXPECT_EQ(w.status, 404) << path;
    EXPECT_EQ(w.body, "404 page not found\n") << path;
  }
  // A path with a doubled slash is redirected to its clean form, and the query goes with it.
  FakeWriter moved = service.Serve("GET", "//healthz", "a=b");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Header("Location"), "/healthz?a=b");
}

TEST(HttpServiceTest, ReloadIsThereOnlyWhenAskedFor) {
  {
    // With reload left empty the route does not exist, hence 404 and not 405.
    Service off;
    ASSERT_FALSE(off.SetUp());
    EXPECT_EQ(off.Serve("POST", "/-/reload").status, 404);
  }
  Service on;
  int reloads = 0;
  errors::Error outcome;
  // Captures by reference, so setting outcome later changes the answer without building the
  // service again.
  on.reload = [&] {
    ++reloads;
    return outcome;
  };
  ASSERT_FALSE(on.SetUp());
  EXPECT_EQ(on.Serve("POST", "/-/reload").status, 200);
  EXPECT_EQ(on.Serve("PUT", "/-/reload").status, 200);
  FakeWriter get = on.Serve("GET", "/-/reload");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.Header("Allow"), "POST, PUT");
  // POST and PUT each ran the callback once. The refused GET did not reach it.
  EXPECT_EQ(reloads, 2);
  outcome = errors::Error("scripts: line 3: an entry needs its path");
  FakeWriter failed = on.Serve("POST", "/-/reload");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "failed to reload config: scripts: line 3: an entry needs its path\n");
}

TEST(HttpServiceTest, MetricsPathMovesTheEndpointAndTheLink) {
  Service service;
  ASSERT_FALSE(service.SetUp("/stats"));
  EXPECT_NE(service.Serve("GET", "/stats").status, 404);
  // The default path is not kept as a second route once another one is configured.
  EXPECT_EQ(service.Serve("GET", "/metrics").status, 404);
  EXPECT_THAT(service.Serve("GET", "/").body, HasSubstr("<a href=\"/stats\">Metrics</a>"));
}

TEST(HttpServiceTest, SubtreeMetricsPathRedirectsItsRoot) {
  Service service;
  ASSERT_FALSE(service.SetUp("/metrics/"));
  // A metrics path that ends in a slash also takes the paths below it.
  EXPECT_NE(service.Serve("GET", "/metrics/x").status, 404);
  FakeWriter moved = service.Serve("GET", "/metrics");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Header("Location"), "/metrics/");
}

TEST(HttpServiceTest, MetricsPathThatIsNoPlainPathFailsSetUp) {
  // Refused are empty and relative paths, one with a host, paths the service serves itself, and
  // those that a route pattern would read differently: a space, a method, a wildcard or a doubled
  // slash.
  for (const char* path : {"", "metrics", "host/metrics", "/", "/healthz", "/favicon.ico",
                           "/-/ready", "/-/scripts", "/a b", "GET /m", "/{name}", "//metrics"}) {
    Service service;
    errors::Error err = service.SetUp(path);
    ASSERT_TRUE(err) << path;
    EXPECT_THAT(err.message(), HasSubstr("invalid metrics path")) << path;
  }
}

TEST(HttpServiceTest, TheReadinessAnswerSaysHowTheScriptsFare) {
  Service service;
  std::vector<metrics::ScriptReadiness> scripts = {{.name = "tcp", .up = true, .probesAttached = 2},
                                                   {.name = "udp", .up = false}};
  // Copies the vector at each call, so the change to scripts[1] below shows in the next answer.
  service.readiness = [&scripts] { return scripts; };
  ASSERT_FALSE(service.SetUp());
  FakeWriter unready = service.Serve("GET", "/-/ready");
  EXPECT_EQ(unready.status, 503);
  EXPECT_EQ(unready.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_THAT(unready.body, HasSubstr("kestrix is not ready: 1 of 2 scripts"));
  // Now 2 of 2 scripts are up with no probe left out, which turns 503 into 200.
  scripts[1].up = true;
  EXPECT_EQ(service.Serve("GET", "/-/ready").status, 200);
  EXPECT_EQ(service.Serve("HEAD", "/-/ready").status, 200);
  FakeWriter posted = service.Serve("POST", "/-/ready");
  EXPECT_EQ(posted.status, 405);
  EXPECT_EQ(posted.Header("Allow"), "GET, HEAD");
}

TEST(HttpServiceTest, TheRateLimiterStandsBeforeEveryRoute) {
  Service service;
  // Two requests fit, and with an interval of one hour no further one is allowed while the test
  // runs.
  service.rateLimit = {.interval = std::chrono::hours(1), .size = 2, .use = true};
  ASSERT_FALSE(service.SetUp());
  EXPECT_EQ(service.Serve("GET", "/healthz").status, 200);
  // A request that no route matches uses up the limit too. With the one before it, both are spent
  // and the loop sees only 429.
  EXPECT_EQ(service.Serve("GET", "/nowhere").status, 404);
  for (const char* path : {"/healthz", "/", "/metrics", "/favicon.ico", "/nowhere"}) {
    FakeWriter limited = service.Serve("GET", path);
    EXPECT_EQ(limited.status, 429) << path;
    EXPECT_EQ(limited.Header("Content-Type"), "text/html") << path;
    EXPECT_EQ(limited.body, "rate limited") << path;
  }
}

TEST(HttpServiceTest, ARateLimiterThatCannotBeBuiltLimitsNothing) {
  Service service;
  // Limiting is asked for with a size of 0. SetUp still succeeds, and the requests pass unlimited.
  service.rateLimit = {.interval = std::chrono::hours(1), .size = 0, .use = true};
  ASSERT_FALSE(service.SetUp());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(service.Serve("GET", "/healthz").status, 200);
}

}  // namespace
}  // namespace kestrix::server
