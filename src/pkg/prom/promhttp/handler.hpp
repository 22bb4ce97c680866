// The metrics HTTP handler: gathers a registry on every request and replies with the
// exposition in the form the client asks for, compressed when it accepts that: gzip, or zstd
// when the handler is told to offer it.
//
//   router.Handle("/metrics", promhttp::HandlerFor(registry));
//   router.Handle("/metrics", promhttp::HandlerFor(registry, {.offerZstd = true}));
//   router.Handle("/metrics", promhttp::HandlerFor(registry, {.offerOpenMetrics = true}));
//
// Requests that arrive while a gathering runs share it (prom::Registry::GatherShared), each
// with its own encoding; the handler logs at debug when a request was answered so. A request
// from Prometheus says how long it waits (X-Prometheus-Scrape-Timeout-Seconds): the gathering
// it starts has that long, less an offset for encoding and sending, to collect. The handler
// sets no header fields beyond Content-Type and Content-Encoding. The text of a large gzipped
// reply goes to the compressor piece by piece as it is written, so that compressing overlaps
// writing and the whole text is never held. It may serve many requests at once; the registry
// must outlive it. It owns the threads that compress large gzip replies (prom::ParallelGzip), one
// per core but one; they are stopped and joined when the handler and its last copy are destroyed.
#pragma once

#include <chrono>
#include <string_view>

#include "pkg/http/handler.hpp"
#include "pkg/prom/registry.hpp"

namespace kestrix::promhttp {

struct HandlerOpts {
  // Also offer the "zstd" coding (after "identity" and "gzip", see prom::NegotiateEncoding).
  // Off by default: an Accept-Encoding of "zstd" alone then gets an uncompressed reply.
  bool offerZstd = false;
  // Also offer OpenMetrics 1.0.0 (see prom::FormatOffers). Off by default: an OpenMetrics request
  // then gets the text form, as it always has.
  bool offerOpenMetrics = false;
  // Taken from the scraper's timeout to leave time for encoding and sending the reply; never
  // more than half the timeout.
  std::chrono::nanoseconds timeoutOffset{0};
};

// When a scrape's gathering must be done: `now` plus the timeout the scraper gives in
// X-Prometheus-Scrape-Timeout-Seconds (seconds, a decimal number), less `offset` but at least
// half the timeout. None without the header, or for a value that is not a positive number.
prom::Sink::Deadline ScrapeDeadline(std::string_view timeoutHeader, std::chrono::nanoseconds offset,
                                    std::chrono::steady_clock::time_point now);

http::Handler HandlerFor(prom::Registry& registry, const HandlerOpts& opts = {});

}  // namespace kestrix::promhttp
