// The scripts' maps keyed by stacks, served as pprof profiles (gzip-compressed profile.proto),
// for the profilers that scrape them (Grafana Pyroscope through Alloy's `pyroscope.scrape`,
// Parca) and for `go tool pprof`:
//
//   GET /debug/pprof/                       the profiles there are, as links
//   GET /debug/pprof/<script>/<variable>    the map as it stands (cumulative); "_" for "@"
//   GET /debug/pprof/<script>/<variable>?seconds=N
//                                           after N seconds, what the map gained meanwhile
//
// Each profile is read by a gathering of every script, shared with the scrapes under way as
// theirs are (one collection serves both). A sample per key: its stacks as the sample's frames
// (the kernel's, innermost, first), its other fields as labels, and how often it was met as its
// value.
//
// Safe from any thread.
#pragma once

#include <chrono>
#include <string>

#include "internal/metrics/scripts.hpp"
#include "pkg/http/handler.hpp"
#include "pkg/prom/registry.hpp"

namespace kestrix::server {

inline constexpr std::string_view kPprofPath = "/debug/pprof/";
// The longest window ?seconds= may ask for.
inline constexpr std::chrono::seconds kMaxProfileWindow{300};

struct PprofParts {
  const metrics::Scripts& scripts;
  prom::Registry& registry;  // gathers the scripts
  // Taken from the scraper's timeout (X-Prometheus-Scrape-Timeout-Seconds), which bounds a
  // window as it bounds a scrape.
  std::chrono::nanoseconds timeoutOffset{0};
};

http::Handler PprofHandler(PprofParts parts);

}  // namespace kestrix::server
