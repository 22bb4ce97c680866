// The start-up, one path for the real start and for the configuration check: the same settings,
// resolved once, go through the same steps in the same order, and each step is done at a place
// that either acts or only looks. `Server` acts: it opens the log file, watches the web
// configuration, builds the HTTP server and starts bpftrace. `ConfigCheck` looks: it reports
// what each step would meet, listens on nothing and starts no child, and has bpftrace check the
// scripts instead.
//
//   const config::Resolved resolved = config::Resolve(options.bpftrace, file);
//   if (errors::Error err = StartUp(resolved, server)) ...;  // the first step that failed
//
// On the main thread, before any thread of the program's own runs.
#pragma once

#include "config/resolve.hpp"
#include "pkg/errors/error.hpp"

namespace kestrix::server {

// The places where the start-up acts, in its order. Each returns the failure that stops the
// start; a place that only looks reports what it finds and lets the start-up go on.
class StartUpPlaces {
 public:
  virtual ~StartUpPlaces() = default;
  // The configuration file and the log: what the file gave, the log file, the bpftrace
  // settings after the command line.
  virtual errors::Error Configuration(const config::Resolved& resolved) = 0;
  // The web configuration and the HTTP server, not yet listening.
  virtual errors::Error HttpServer(const config::Resolved& resolved) = 0;
  // The scripts' bpftrace.
  virtual errors::Error Scripts(const config::Resolved& resolved) = 0;
};

// Runs the three steps in order; stops at the first failure, which it returns.
errors::Error StartUp(const config::Resolved& resolved, StartUpPlaces& places);

}  // namespace kestrix::server
