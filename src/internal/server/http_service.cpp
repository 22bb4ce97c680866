#include "internal/server/http_service.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "internal/server/healthz.hpp"
#include "internal/server/icon.hpp"
#include "internal/server/landing_page.hpp"
#include "internal/server/landing_page_source.hpp"
#include "internal/server/pprof.hpp"
#include "internal/server/ready.hpp"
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
constexpr std::string_view kReadyPath = "/-/ready";
constexpr std::string_view kScriptsPath = "/-/scripts";
// The same, relative to the landing page, for its own script.
constexpr std::string_view kScriptsFromLanding = "-/scripts";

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
  if (path == kLandingPath || path == kHealthzPath || path == kFaviconPath || path == kReadyPath ||
      path == kScriptsPath) {
    return errors::Errorf("invalid metrics path {:?}: the path is taken by a fixed route", path);
  }
  return {};
}

// Adds `handler` under `path`, logging a refusal as "Failed to register <what>: <why>".
errors::Error Route(http::Router& router, std::string_view path, http::Handler handler,
                    std::string_view what) {
  if (errors::Error err = router.Handle(std::string(path), std::move(handler))) {
    logger::Errorf("Failed to register {}: {}", what, err);
    return err;
  }
  return {};
}

// The metrics handler: the cap on scrapes at once turns the ones beyond away at once (503),
// since each waits for bpftrace and builds a large reply, and a flood of them must not take every
// handler thread and the memory with it.
http::Handler MetricsHandler(const HttpServiceParts& parts) {
  http::Handler metrics =
      promhttp::HandlerFor(parts.promReg, {.offerZstd = parts.web.offerZstd,
                                           .offerOpenMetrics = parts.web.enableOpenMetrics,
                                           .timeoutOffset = parts.web.timeoutOffset});
  if (parts.web.maxRequests <= 0) return metrics;
  return http::LimitConcurrency(static_cast<size_t>(parts.web.maxRequests), std::move(metrics));
}

// The profiles of the maps keyed by stacks: they wait for bpftrace as scrapes do, under the
// same cap on how many at once.
errors::Error AddProfiles(http::Router& router, const HttpServiceParts& parts) {
  http::Handler pprof = PprofHandler({.scripts = *parts.scripts,
                                      .registry = parts.promReg,
                                      .timeoutOffset = parts.web.timeoutOffset});
  if (parts.web.maxRequests > 0) {
    pprof = http::LimitConcurrency(static_cast<size_t>(parts.web.maxRequests), std::move(pprof));
  }
  return Route(router, kPprofPath, std::move(pprof), "profile handler");
}

// Every route: the metrics path (checked already), the health and readiness answers, the reload
// when asked for, the scripts' data when there are scripts, the landing page (which catches every
// path no other route takes) and the icon.
errors::Error AddRoutes(http::Router& router, const HttpServiceParts& parts) {
  const std::string& metricsPath = parts.common.MetricsPath;
  if (errors::Error err = Route(router, metricsPath, MetricsHandler(parts), "metrics handler")) {
    return err;
  }
  if (errors::Error err =
          Route(router, kHealthzPath, HealthzHandler(parts.name), "healthz handler")) {
    return err;
  }
  if (parts.readiness) {
    if (errors::Error err = Route(router, kReadyPath, ReadyHandler(parts.name, parts.readiness),
                                  "readiness handler")) {
      return err;
    }
  }
  if (parts.reload) {
    if (errors::Error err =
            Route(router, kReloadPath, ReloadHandler(parts.reload), "reload handler")) {
      return err;
    }
  }
  LandingPageScripts shown;
  if (parts.scripts != nullptr) {
    if (errors::Error err = AddProfiles(router, parts)) return err;
    // One source for the page and its data: the page's refreshes, however many are open, share
    // its gatherings.
    auto snapshots = std::make_shared<ScriptsSnapshots>(
        LiveScripts(*parts.scripts, parts.promReg, parts.bpfRunTimes));
    shown = {.source = [snapshots] { return snapshots->Get(); },
             .dataPath = std::string(kScriptsFromLanding)};
    if (errors::Error err =
            Route(router, kScriptsPath, ScriptsDataHandler(shown.source), "scripts handler")) {
      return err;
    }
  }
  errors::Result<LandingPageHandler> landing =
      NewLandingPage("", parts.name,
                     {{.Address = metricsPath, .Text = "Metrics"},
                      {.Address = std::string(kHealthzPath), .Text = "Health Check"}},
                     parts.version, std::move(shown));
  if (!landing.ok()) {
    logger::Errorf("Failed to create landing page: {}", landing.error());
    return landing.error();
  }
  if (errors::Error err = Route(
          router, kLandingPath,
          [page = std::move(landing).value()](http::ResponseWriter& w, const http::Request& r) {
            page.ServeHTTP(w, r);
          },
          "landing page")) {
    return err;
  }
  return Route(
      router, kFaviconPath,
      [icon = favicon{IconBytes()}](http::ResponseWriter& w, const http::Request& r) {
        icon.ServeHTTP(w, r);
      },
      "favicon");
}

// What every request goes through before the router: the configured headers and basic auth,
// then the rate limiter when one is asked for. Credentials are checked before the limiter, so
// that requests without them take no token from those with them; the headers go on every reply,
// a refusal included. Without a limiter set-up goes on unlimited.
http::Handler RequestChain(std::shared_ptr<http::Router> router, const HttpServiceParts& parts) {
  http::Handler handler = [router](http::ResponseWriter& w, const http::Request& r) {
    router->ServeHTTP(w, r);
  };
  if (parts.rateLimit.use) {
    if (std::optional<http::Handler> limited =
            Ratelimit(parts.rateLimit.interval, parts.rateLimit.size, handler)) {
      handler = std::move(*limited);
    }
  }
  webconfig::Watcher* web = parts.webConfig;
  if (web == nullptr) return handler;
  auto auth = std::make_shared<webconfig::BasicAuth>([web] { return web->CurrentUsers(); });
  return webconfig::WithHeaders(
      [web] { return web->CurrentHeaders(); },
      [auth, next = std::move(handler)](http::ResponseWriter& w, const http::Request& r) {
        auth->Serve(w, r, next);
      });
}

// The banner, on standard output and not through the logger.
void PrintBanner(const HttpServiceParts& parts, const std::string& address) {
  const std::string_view scheme =
      parts.webConfig != nullptr && parts.webConfig->Current()->tls ? kTlsScheme : kScheme;
  const std::string banner =
      fmt::format("Listening and serving {} on [{}://{}]\n", parts.name, scheme, address);
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

errors::Result<HttpService> BuildHttpService(const HttpServiceParts& parts) {
  // The exporter's collectors, gathered by the metrics handler.
  if (errors::Error err = exporter::RegisterPrometheus(parts.promReg, parts.collectors)) {
    logger::Errorf("Failed to register the collectors: {}", err);
    return err;
  }
  auto router = std::make_shared<http::Router>();
  // The metrics path is checked first: a bad one stops the start before anything is announced.
  const std::string& metricsPath = parts.common.MetricsPath;
  if (errors::Error err = checkMetricsPath(metricsPath)) {
    logger::Errorf("Failed to register metrics handler: {}", err);
    return err;
  }
  http::Handler handler = RequestChain(router, parts);
  // The listen address, host taken as it is.
  const std::string address = fmt::format("{}:{}", parts.common.Address, parts.common.Port);
  PrintBanner(parts, address);
  if (errors::Error err = AddRoutes(*router, parts)) return err;
  logger::Infof("Server is running on {}", address);
  return HttpService{.address = address, .handler = std::move(handler)};
}

}  // namespace kestrix::server
