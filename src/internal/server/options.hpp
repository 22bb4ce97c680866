// The program's option table, as one value: the options of each package, registered with one
// parser in the order the help text lists them.
//
//   server::Options options;
//   flags::Parser parser(program);
//   server::AddOptions(parser, options);
//   if (std::optional<int> status = parser.ParseOrReport(args)) return *status;  // or fills
//   `options`
//
// The values are written while the command line is parsed and only read afterwards.
#pragma once

#include "config/options.hpp"
#include "internal/exporter/config.hpp"
#include "internal/server/ratelimit_middleware.hpp"
#include "internal/server/web_options.hpp"
#include "pkg/flags/parser.hpp"

namespace kestrix::server {

struct Options {
  config::Options bpftrace;    // --bpftrace.path, --script.path, --var.defs, --insecure
  exporter::Options file;      // --config (-c); -h for --help
  bool configCheck = false;    // --config.check: check what set-up would meet, and exit
  RateLimitOptions rateLimit;  // --rate_limit_interval, --rate_limit_size, --use_ratelimit
  WebOptions web;  // --web.config.file, --web.max-requests, --web.*-timeout, --web.enable-...
  // --config.dashboard: print the Grafana dashboard of the configuration, and exit
  bool configDashboard = false;
  // --bpftrace.user, default "": whom bpftrace runs as, with only the capabilities it needs;
  // empty runs it as root
  std::string bpftraceUser;
};

// Registers every option, bound to `options`, which must outlive `parser`.
void AddOptions(flags::Parser& parser, Options& options);

}  // namespace kestrix::server
