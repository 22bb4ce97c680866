// The peer exporter kestrix is compared with (bench/peer_golang: the same job done with the
// Prometheus Go client library): started on a scenario's recording, serving on a free loopback
// port, its standard streams to dir/peer.out.
//
//   ExporterRun run;
//   std::string err = StartPeer(run, peerPath, scenario, recordingPath, dir);
//   if (!err.empty()) ...;   // such as the peer's own word on a kind it does not serve
//   HttpClient client(run.port());
//
// Used from one thread.
#pragma once

#include <string>

#include "exporter_run.hpp"
#include "recordings.hpp"

namespace kestrix::bench {

std::string StartPeer(ExporterRun& run, const std::string& peer, const Scenario& s,
                      const std::string& recording, const std::string& dir);

}  // namespace kestrix::bench
