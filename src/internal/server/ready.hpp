// The "/-/ready" readiness answer: 200 when every script serves with all its probes attached,
// else 503, and in either case a plain-text account of each script, for the operator who asks
// and for the readiness probe of an orchestrator. "/healthz" stays the liveness answer: a script
// that is down makes the exporter unready, not dead.
//
//   router.Handle("/-/ready", ReadyHandler([&scripts] { return scripts.Readiness(); }));
//   // 503, "kestrix is not ready: 1 of 2 scripts serve with every probe attached.\n"
//   //      "biolatency: up, 2 probes attached, 4 left out (kprobe:a, ...), 0 restarts\n" ...
//
// Any number of request threads may run it at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/metrics/scripts.hpp"
#include "pkg/http/handler.hpp"

namespace kestrix::server {

using ReadinessSource = std::function<std::vector<metrics::ScriptReadiness>()>;

// The body of the answer, and whether it is a ready one.
struct ReadinessAnswer {
  bool ready = false;
  std::string body{};
};
ReadinessAnswer DescribeReadiness(const std::string& name,
                                  const std::vector<metrics::ScriptReadiness>& scripts);

// For GET and HEAD; other methods get 405.
http::Handler ReadyHandler(std::string name, ReadinessSource scripts);

}  // namespace kestrix::server
