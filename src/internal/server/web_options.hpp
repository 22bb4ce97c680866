// The HTTP server's limits as command-line options, named as other exporters name theirs, and
// what they make of the server's options. The defaults never cut a legitimate Prometheus
// scrape: its scrape timeout is at most its interval, a slow collection is not a slow client
// (no timer runs while a handler works), and the caps are far above what a few Prometheus
// servers ask for.
//
//   WebOptions web;                          // registered with the parser by AddOptions
//   http::Server server(address, handler, ServerOptionsFrom(web));
//   // and web.maxRequests caps the metrics route (see BuildHttpService)
//
// The options are written while the command line is parsed and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/flags/parser.hpp"
#include "pkg/http/server_options.hpp"

namespace kestrix::server {

struct WebOptions {
  std::string configFile;                    // --web.config.file, default "": plain HTTP
  int64_t maxRequests = 0;                   // --web.max-requests, default 40; 0: no cap
  int64_t maxConnections = 0;                // --web.max-connections, default 2048; 0: none
  std::chrono::nanoseconds readTimeout{0};   // --web.read-timeout, default 10s; 0: none
  std::chrono::nanoseconds idleTimeout{0};   // --web.idle-timeout, default 2m; 0: none
  std::chrono::nanoseconds writeTimeout{0};  // --web.write-timeout, default 30s; 0: none
  // --web.timeout-offset, default 0.5s: taken from the scraper's timeout for the reply itself.
  std::chrono::nanoseconds timeoutOffset{0};
  bool offerZstd = false;  // --web.offer-zstd, default off
  // --web.enable-openmetrics, default off: an OpenMetrics request gets the text form, as before.
  bool enableOpenMetrics = false;
  // --web.enable-exporter-metrics, default off: the metrics path serves only what bpftrace
  // produces unless the operator asks for kestrix's own metrics too.
  bool exporterMetrics = false;
  // --web.enable-lifecycle, default off: POST (or PUT) /-/reload reloads the configuration, as
  // SIGHUP does.
  bool enableLifecycle = false;
  // --web.user, default "nobody": whom the serving side runs as when kestrix starts as root;
  // empty keeps one process with root's rights.
  std::string user;
};

// Registers the twelve options, in this order, bound to `options`, which must outlive `parser`.
void AddWebOptions(flags::Parser& parser, WebOptions& options);

// The HTTP server's options: the timeouts and the connection cap as given (a negative value
// counts as 0, no limit), and handler threads enough for every scrape the cap lets in and as
// many other requests besides.
http::ServerOptions ServerOptionsFrom(const WebOptions& options);

}  // namespace kestrix::server
