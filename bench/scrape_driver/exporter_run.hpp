// One kestrix process under test: started on a configuration written for it (loopback, a free
// port, the replaying bpftrace, a recording as its script), waited for until /healthz answers,
// and stopped with SIGTERM.
//
//   ExporterRun run;
//   std::string err = run.Start(kestrixPath, replayPath, recording, varDefs, dir);
//   if (!err.empty()) ...;
//   HttpClient client(run.port());
//   run.Stop();
//
// Used from one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kestrix::bench {

class ExporterRun {
 public:
  ExporterRun() = default;
  ~ExporterRun() { Stop(); }
  ExporterRun(const ExporterRun&) = delete;
  ExporterRun& operator=(const ExporterRun&) = delete;

  // Starts kestrix and waits until it serves; returns why it could not, or an empty text.
  // Its log and its standard streams go to files in `dir`.
  std::string Start(const std::string& kestrix, const std::string& replay,
                    const std::string& recording, const std::string& varDefs,
                    const std::string& dir);
  // Stops kestrix (SIGTERM, then SIGKILL after a few seconds) and reaps it.
  void Stop();

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace kestrix::bench
