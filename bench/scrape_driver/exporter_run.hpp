// One kestrix process under test: started on a configuration written for it (loopback, a free
// port, the replaying bpftrace and a recording as its script, or the real ones), waited for
// until /healthz answers, and stopped with SIGTERM. Another exporter that serves /metrics and
// /healthz (the peer it is compared with) is run the same way from its command line.
//
//   ExporterRun run;
//   std::string err = run.Start({.kestrix = kestrixPath, .bpftrace = replayPath,
//                                .script = recording, .varDefs = varDefs, .dir = dir});
//   if (!err.empty()) ...;
//   HttpClient client(run.port());
//   run.Stop();
//
//   uint16_t port = FreePort();
//   err = run.StartCommand(port, {peerPath, "--listen", ...}, {}, dir + "/peer.out");
//
// Used from one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrix::bench {

struct ExporterConfig {
  std::string kestrix;            // the binary under test
  std::string bpftrace;           // what it runs as bpftrace
  std::string script;             // the script (or recording) it hands bpftrace
  std::string varDefs;            // its variable definitions
  std::string dir;                // its configuration, log and standard streams go here
  std::vector<std::string> args;  // options beyond "-c CONFIG", such as "--web.offer-zstd"
  std::vector<std::string> env;   // "NAME=value" added to the environment it inherits
};

// A loopback port nobody listens on right now, for an exporter to bind a moment later; 0 when
// none could be had.
uint16_t FreePort();

class ExporterRun {
 public:
  ExporterRun() = default;
  ~ExporterRun() { Stop(); }
  ExporterRun(const ExporterRun&) = delete;
  ExporterRun& operator=(const ExporterRun&) = delete;

  // Starts kestrix and waits until it serves; returns why it could not, or an empty text.
  // Its log and its standard streams go to files in config.dir.
  std::string Start(const ExporterConfig& config);
  // Starts `args` (the program first), which is to serve on 127.0.0.1:`port`, with `env` added
  // to the environment, its standard streams to the file `output`, and waits until it serves.
  std::string StartCommand(uint16_t port, std::vector<std::string> args,
                           const std::vector<std::string>& env, const std::string& output);
  // Stops the exporter (SIGTERM, then SIGKILL after a few seconds) and reaps it.
  void Stop();

  // The process that serves, whose CPU time and memory a scrape costs: kestrix's serving side
  // when it runs in two (started as root), else the process started.
  pid_t pid() const { return serving_; }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;      // the process started
  pid_t serving_ = -1;  // the process that serves
  uint16_t port_ = 0;
};

}  // namespace kestrix::bench
