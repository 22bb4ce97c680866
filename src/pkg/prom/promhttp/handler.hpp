// The metrics HTTP handler: gathers a registry on every request and replies with the
// exposition in the form the client asks for, gzip-compressed when it accepts that.
//
//   router.Handle("/metrics", promhttp::HandlerFor(registry));
//
// The handler logs nothing and sets no header fields beyond Content-Type and
// Content-Encoding. It may serve many requests at once; the registry must outlive it.
#pragma once

#include "pkg/http/handler.hpp"
#include "pkg/prom/registry.hpp"

namespace kestrix::promhttp {

http::Handler HandlerFor(prom::Registry& registry);

}  // namespace kestrix::promhttp
