// The metrics HTTP handler: gathers a registry on every request and replies with the
// exposition in the form the client asks for, compressed when it accepts that: gzip, or zstd
// when the handler is told to offer it.
//
//   router.Handle("/metrics", promhttp::HandlerFor(registry));
//   router.Handle("/metrics", promhttp::HandlerFor(registry, {.offerZstd = true}));
//
// The handler logs nothing and sets no header fields beyond Content-Type and
// Content-Encoding. It may serve many requests at once; the registry must outlive it. It owns
// the threads that compress large gzip replies (prom::ParallelGzip), one per core but one; they
// are stopped and joined when the handler and its last copy are destroyed.
#pragma once

#include "pkg/http/handler.hpp"
#include "pkg/prom/registry.hpp"

namespace kestrix::promhttp {

struct HandlerOpts {
  // Also offer the "zstd" coding (after "identity" and "gzip", see prom::NegotiateEncoding).
  // Off by default: an Accept-Encoding of "zstd" alone then gets an uncompressed reply.
  bool offerZstd = false;
};

http::Handler HandlerFor(prom::Registry& registry, const HandlerOpts& opts = {});

}  // namespace kestrix::promhttp
