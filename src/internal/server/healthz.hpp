// The "/healthz" liveness answer: a fixed JSON body naming the server, for any method.
//
//   router.Handle("/healthz", HealthzHandler("kestrix"));
//   // {"status":"ok","message":"kestrix is running normally."} and a line feed
//
// The handler keeps only its message; any number of request threads may run it at once.
#pragma once

#include <string>

#include "pkg/http/handler.hpp"

namespace kestrix::server {

// Content-Type "application/json", status 200, compact JSON escaped so that it is also safe in
// HTML ("<", ">" and "&" as \u003c, \u003e and \u0026; bytes that are not UTF-8 as U+FFFD).
http::Handler HealthzHandler(std::string name);

}  // namespace kestrix::server
