#include "internal/server/http_service.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "internal/server/healthz.hpp"
#include "internal/server/icon.hpp"
#include "internal/server/landing_page.hpp"
#include "pkg/http/concurrency_limit.hpp"
#include "pkg/http/router.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/prom/promhttp/handler.hpp"
#include "pkg/webconfig/basic_auth.hpp"
#include "pkg/webconfig/headers.hpp"

namespace kestrix::server {

namespace {

constexpr std::string_view kScheme = "http";
constexpr std::string_view kTlsScheme = "https";
constexpr std::string_view kHealthzPath = "/healthz";
constexpr std::string_view kFaviconPath = "/favicon.ico";
constexpr std::string_view kLandingPath = "/";
constexpr std::string_view kReloadPath = "/-/reload";

// POST or PUT reloads the configuration, as Prometheus's own lifecycle API does; the answer says
// whether it took.
http::Handler ReloadHandler(std::function<errors::Error()> reload) {
  return [reload = std::move(reload)](http::ResponseWriter& w, const http::Request& r) {
    if (r.method != "POST" && r.method != "PUT") {
      w.SetHeader("Allow", "POST, PUT");
      http::PlainError(w, "Only POST or PUT requests allowed", 405);
      return;
    }
    if (errors::Error err = reload()) {
      http::PlainError(w, fmt::format("failed to reload config: {}", err), 500);
      return;
    }
    w.WriteHeader(200);
  };
}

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

errors::Result<HttpService> BuildHttpService(const HttpServiceParts& parts) {
  // The exporter's collectors, gathered by the metrics handler.
  exporter::RegisterPrometheus(parts.promReg, parts.collectors);

  auto router = std::make_shared<http::Router>();

  // The metrics handler under the configured path.
  const std::string& metricsPath = parts.common.MetricsPath;
  errors::Error err = checkMetricsPath(metricsPath);
  if (!err) {
    // Scrapes beyond the cap are turned away at once (503): each one waits for bpftrace and
    // builds a large reply, and a flood of them must not take every handler thread and the
    // memory with it.
    http::Handler metrics = promhttp::HandlerFor(
        parts.promReg,
        {.offerZstd = parts.web.offerZstd, .timeoutOffset = parts.web.timeoutOffset});
    if (parts.web.maxRequests > 0) {
      metrics =
          http::LimitConcurrency(static_cast<size_t>(parts.web.maxRequests), std::move(metrics));
    }
    err = router->Handle(metricsPath, std::move(metrics));
  }
  if (err) {
    logger::Errorf("Failed to register metrics handler: {}", err);
    return err;
  }

  // The health answer.
  if (errors::Error handleErr =
          router->Handle(std::string(kHealthzPath), HealthzHandler(parts.name))) {
    logger::Errorf("Failed to register healthz handler: {}", handleErr);
    return handleErr;
  }

  // The reload, when the lifecycle API is asked for.
  if (parts.reload) {
    if (errors::Error handleErr =
            router->Handle(std::string(kReloadPath), ReloadHandler(parts.reload))) {
      logger::Errorf("Failed to register reload handler: {}", handleErr);
      return handleErr;
    }
  }

  // Every request reaches the router, through the rate limiter when one is asked for; without a
  // limiter set-up goes on unlimited.
  http::Handler handler = [router](http::ResponseWriter& w, const http::Request& r) {
    router->ServeHTTP(w, r);
  };
  if (parts.rateLimit.use) {
    if (std::optional<http::Handler> limited =
            Ratelimit(parts.rateLimit.interval, parts.rateLimit.size, handler)) {
      handler = std::move(*limited);
    }
  }
  // Credentials are checked before the rate limiter, so that requests without them take no
  // token from those with them; the configured headers go on every reply, a refusal included.
  std::string_view scheme = kScheme;
  if (webconfig::Watcher* web = parts.webConfig) {
    auto auth = std::make_shared<webconfig::BasicAuth>([web] { return web->CurrentUsers(); });
    handler = webconfig::WithHeaders(
        [web] { return web->CurrentHeaders(); },
        [auth, next = std::move(handler)](http::ResponseWriter& w, const http::Request& r) {
          auth->Serve(w, r, next);
        });
    if (web->Current()->tls) scheme = kTlsScheme;
  }

  // The listen address, host taken as it is.
  const std::string address = fmt::format("{}:{}", parts.common.Address, parts.common.Port);

  // The banner, on standard output and not through the logger.
  const std::string banner =
      fmt::format("Listening and serving {} on [{}://{}]\n", parts.name, scheme, address);
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);

  // The landing page catches every path no other route takes.
  errors::Result<LandingPageHandler> landing =
      NewLandingPage("", parts.name,
                     {{.Address = metricsPath, .Text = "Metrics"},
                      {.Address = std::string(kHealthzPath), .Text = "Health Check"}},
                     parts.version);
  if (!landing.ok()) {
    logger::Errorf("Failed to create landing page: {}", landing.error());
    return landing.error();
  }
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

  logger::Infof("Server is running on {}", address);
  return HttpService{.address = address, .handler = std::move(handler)};
}

}  // namespace kestrix::server
