// Building the HTTP service: the routes, the middleware and the server object, once, during
// set-up. Nothing listens until Run.
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <string_view>

#include "internal/exporter/registry.hpp"
#include "internal/server/icon.hpp"
#include "internal/server/landing_page.hpp"
#include "internal/server/ratelimit_middleware.hpp"
#include "internal/server/server.hpp"
#include "pkg/http/router.hpp"
#include "pkg/http/server.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/prom/promhttp/handler.hpp"

namespace kestrix::server {

namespace {

constexpr std::string_view kScheme = "http";
constexpr std::string_view kHealthzPath = "/healthz";
constexpr std::string_view kFaviconPath = "/favicon.ico";
constexpr std::string_view kLandingPath = "/";

// The metrics path must be a plain path that matches literally and takes no fixed route's
// place.
errors::Error checkMetricsPath(std::string_view path) {
  if (errors::Error why = http::CheckPattern(path)) {
    return errors::Errorf("invalid metrics path {:?}: {}", path, why.message());
  }
  if (path == kLandingPath || path == kHealthzPath || path == kFaviconPath) {
    return errors::Errorf("invalid metrics path {:?}: the path is taken by a fixed route", path);
  }
  return {};
}

}  // namespace

errors::Error Server::setupHttpServer() {
  // The exporter's collectors, gathered by the metrics handler.
  exporter::RegisterPrometheus(promReg_);

  // An empty router.
  auto router = std::make_shared<http::Router>();

  // The metrics handler under the configured path.
  const std::string& metricsPath = CommonConfig.MetricsPath;
  errors::Error err = checkMetricsPath(metricsPath);
  if (!err) err = router->Handle(metricsPath, promhttp::HandlerFor(promReg_));
  if (err) {
    logger::Errorf("Failed to register metrics handler: {}", err);
    return err;
  }

  // The health answer.
  if (errors::Error handleErr = router->Handle(
          std::string(kHealthzPath),
          [this](http::ResponseWriter& w, const http::Request& r) { healthzHandler(w, r); })) {
    logger::Errorf("Failed to register healthz handler: {}", handleErr);
    return handleErr;
  }

  // The rate-limiting middleware, when asked for; without a limiter set-up goes on.
  if (UseRatelimitOption()) {
    if (std::optional<HandlerFunc> limit =
            Ratelimit(RateLimitIntervalOption(), RateLimitSizeOption())) {
      Use(std::move(*limit));
    }
  }

  // The listen address, host taken as it is.
  const std::string address = fmt::format("{}:{}", CommonConfig.Address, CommonConfig.Port);

  // The banner, on standard output and not through the logger.
  const std::string banner =
      fmt::format("Listening and serving {} on [{}://{}]\n", Name, kScheme, address);
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);

  // The server object; every request goes through the middleware, then the router.
  auto server = std::make_unique<http::Server>(
      address, [this](http::ResponseWriter& w, const http::Request& r) { ServeHTTP(w, r); });

  // The landing page.
  errors::Result<LandingPageHandler> landing =
      NewLandingPage("", Name,
                     {{.Address = metricsPath, .Text = "Metrics"},
                      {.Address = std::string(kHealthzPath), .Text = "Health Check"}},
                     Version);
  if (!landing.ok()) {
    logger::Errorf("Failed to create landing page: {}", landing.error());
    return landing.error();
  }

  // The landing page catches every path no other route takes.
  if (errors::Error handleErr = router->Handle(
          std::string(kLandingPath),
          [page = std::move(landing).value()](http::ResponseWriter& w, const http::Request& r) {
            page.ServeHTTP(w, r);
          })) {
    logger::Errorf("Failed to register landing page: {}", handleErr);
    return handleErr;
  }

  // The icon.
  if (errors::Error handleErr = router->Handle(
          std::string(kFaviconPath),
          [icon = favicon{IconBytes()}](http::ResponseWriter& w, const http::Request& r) {
            icon.ServeHTTP(w, r);
          })) {
    logger::Errorf("Failed to register favicon: {}", handleErr);
    return handleErr;
  }

  // From here on the routes and the server are fixed.
  router_ = [router](http::ResponseWriter& w, const http::Request& r) { router->ServeHTTP(w, r); };
  server_ = std::move(server);

  logger::Infof("Server is running on {}", address);
  return {};
}

}  // namespace kestrix::server
