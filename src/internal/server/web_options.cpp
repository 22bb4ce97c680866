/*
 * Binds the web command-line options to the fields of a WebOptions, and later turns some of them
 * into the limits of the HTTP server. Parsing has to come between the two, since ServerOptionsFrom
 * reads the values the parser left in the fields. Values are not range-checked when they are
 * registered; negative ones become 0 in the conversion. Options that are not server limits, such
 * as the user or the switches, are not carried over there.
 */
#include "internal/server/web_options.hpp"

#include <algorithm>

namespace kestrix::server {
namespace {

// Handler threads beyond the scrapes the cap lets in: /healthz, the landing page and turned
// away scrapes are answered while every admitted scrape waits for bpftrace. Without a cap on
// scrapes, the server's own default.
constexpr size_t kHandlerThreadsBesideScrapes = 16;

// Negative counts become 0, which the options document as "disable". The test must come before the
// cast: -1 cast straight to size_t would be the largest value, and adding 16 handler threads to it
// would wrap round to 15.
size_t Count(int64_t value) { return value > 0 ? static_cast<size_t>(value) : 0; }

// The same rule for durations: -5s becomes 0, which turns the timeout off, and 10s stays as it is.
std::chrono::nanoseconds Limit(std::chrono::nanoseconds value) {
  return std::max(value, std::chrono::nanoseconds(0));
}

}  // namespace

// The parser is given the fields themselves to fill, so `options` has to stay in place until the
// command line has been parsed.
void AddWebOptions(flags::Parser& parser, WebOptions& options) {
  parser.AddText({.name = "web.config.file",
                  .help = "Path to a web configuration file that enables TLS or basic "
                          "authentication",
                  .defaultText = ""},
                 options.configFile);
  // Serves two ends: it caps the scrapes, and ServerOptionsFrom also sizes the handler threads by
  // it.
  parser.AddInteger({.name = "web.max-requests",
                     .help = "Maximum number of parallel scrape requests. Use 0 to disable.",
                     .defaultText = "40"},
                    options.maxRequests);
  parser.AddInteger({.name = "web.max-connections",
                     .help = "Maximum number of open connections; more are closed at once. Use 0 "
                             "to disable.",
                     .defaultText = "2048"},
                    options.maxConnections);
  parser.AddDuration({.name = "web.read-timeout",
                      .help = "Maximum time to read one whole request. Use 0 to disable.",
                      .defaultText = "10s"},
                     options.readTimeout);
  parser.AddDuration({.name = "web.idle-timeout",
                      .help = "Maximum time a kept-alive connection waits for its next request. "
                              "Use 0 to disable.",
                      .defaultText = "2m"},
                     options.idleTimeout);
  parser.AddDuration({.name = "web.write-timeout",
                      .help = "Maximum time a reply may make no progress before its connection is "
                              "dropped. Use 0 to disable.",
                      .defaultText = "30s"},
                     options.writeTimeout);
  // Concerns the time a scrape may take, not the connection, so ServerOptionsFrom leaves it out.
  parser.AddDuration({.name = "web.timeout-offset",
                      .help = "Offset to subtract from the timeout a Prometheus scrape gives, to "
                              "leave time for the reply.",
                      .defaultText = "0.5s"},
                     options.timeoutOffset);
  parser.AddSwitch({.name = "web.offer-zstd",
                    .help = "Answer with zstd compression when the scraper prefers it."},
                   options.offerZstd);
  parser.AddSwitch({.name = "web.enable-openmetrics",
                    .help = "Serve OpenMetrics 1.0.0 to scrapers that ask for it, with the start "
                            "time of counters and histograms."},
                   options.enableOpenMetrics);
  parser.AddSwitch({.name = "web.enable-exporter-metrics",
                    .help = "Also serve kestrix's own metrics: its process, its bpftrace child and "
                            "its collections."},
                   options.exporterMetrics);
  parser.AddSwitch({.name = "web.enable-lifecycle",
                    .help = "Enable reloading the configuration via HTTP (POST or PUT /-/reload)."},
                   options.enableLifecycle);
  parser.AddText({.name = "web.user",
                  .help = "User that serves HTTP when kestrix starts as root: it runs apart from "
                          "bpftrace, without privileges. Empty keeps one root process.",
                  .defaultText = "nobody"},
                 options.user);
}

// Starts from the server's own defaults and overwrites only what the options decide; TLS is left
// for the caller to add.
http::ServerOptions ServerOptionsFrom(const WebOptions& options) {
  http::ServerOptions out;
  out.readTimeout = Limit(options.readTimeout);
  out.idleTimeout = Limit(options.idleTimeout);
  out.writeTimeout = Limit(options.writeTimeout);
  out.maxConnections = Count(options.maxConnections);
  // The default of 40 scrapes gives 40 + 16 = 56 threads. With 0 or a negative value the field is
  // not touched, because a sum of 0 + 16 would limit the threads to 16 although scrapes have no
  // cap.
  if (size_t scrapes = Count(options.maxRequests); scrapes > 0) {
    out.maxHandlerThreads = scrapes + kHandlerThreadsBesideScrapes;
  }
  return out;
}

}  // namespace kestrix::server
