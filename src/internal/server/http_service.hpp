// Building the HTTP service, once, during set-up: the exporter's collectors registered with the
// metrics registry, the routes (metrics path, "/healthz", "/-/ready", "/", "/-/scripts" and
// "/favicon.ico"), the
// cap on concurrent scrapes around the metrics handler, and the rate limiter wrapped around the
// router when asked for. The server object that serves it is made from the result; nothing listens
// until its ListenAndServe.
//
//   errors::Result<HttpService> service = BuildHttpService({
//       .name = "kestrix", .version = "1.0.0", .common = common, .rateLimit = options.rateLimit,
//       .web = options.web, .promReg = promReg, .collectors = collectors});
//   http::Server server(service.value().address, service.value().handler);
//
// Runs on the main thread during set-up.
#pragma once

#include <functional>
#include <string>

#include "internal/exporter/config.hpp"
#include "internal/exporter/registry.hpp"
#include "internal/metrics/scripts.hpp"
#include "internal/server/ratelimit_middleware.hpp"
#include "internal/server/web_options.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/http/handler.hpp"
#include "pkg/prom/registry.hpp"
#include "pkg/webconfig/watcher.hpp"

namespace kestrix::server {

// What the HTTP service is built from; the registries must outlive the server.
struct HttpServiceParts {
  const std::string& name;
  const std::string& version;
  const exporter::Config& common;
  const RateLimitOptions& rateLimit;
  const WebOptions& web;  // maxRequests caps concurrent scrapes
  // The web configuration, when a file was given: TLS, basic auth and response headers. Must
  // outlive the server.
  webconfig::Watcher* webConfig = nullptr;
  prom::Registry& promReg;
  exporter::Registry& collectors;
  // Reloads the configuration: when given, POST or PUT /-/reload calls it (200, or 500 with its
  // error); other methods there get 405. Without it the path is the landing page's (404).
  std::function<errors::Error()> reload;
  // How the scripts fare: when given, GET or HEAD /-/ready answers from it (see ReadyHandler).
  std::function<std::vector<metrics::ScriptReadiness>()> readiness;
  // The scripts, when given: the landing page shows them, and "/-/scripts" serves them as JSON
  // for the page's own refresh (at most one gathering of `promReg` a second for both). Must
  // outlive the server.
  const metrics::Scripts* scripts = nullptr;
  // Whether the kernel counts the BPF programs' run time, so that the page can tell what the
  // scripts' probes cost.
  bool bpfRunTimes = false;
};

struct HttpService {
  std::string address;  // "<address>:<port>", the host taken as it is
  // Every request: the web configuration's headers and basic auth when there is one, the rate
  // limiter when asked for, then the router.
  http::Handler handler;
};

// Prints "Listening and serving <name> on [<scheme>://<address>:<port>]" (https when the web
// configuration turns TLS on) on standard output and logs
// "Server is running on <address>:<port>" at info on success. Fails (after logging why at error)
// when the metrics path cannot be a route or the landing page cannot be built.
errors::Result<HttpService> BuildHttpService(const HttpServiceParts& parts);

}  // namespace kestrix::server
