/*
 * Launches the peer on a loopback port picked beforehand and hands back an empty string on
 * success; when the start fails, the first line of the peer's output is added to the error.
 */
#include "peer.hpp"

#include <fmt/format.h>

#include <fstream>
#include <vector>

namespace kestrix::bench {

namespace {

// The first line the peer wrote: why it exited, when it did at start-up.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::string StartPeer(ExporterRun& run, const std::string& peer, const Scenario& s,
                      const std::string& recording, const std::string& dir) {
  // Picked before the start because the --listen argument and StartCommand must name the same
  // port.
  uint16_t port = FreePort();
  if (port == 0) return "no free port";
  const std::string output = dir + "/peer.out";
  std::vector<std::string> args = {peer,          "--listen", fmt::format("127.0.0.1:{}", port),
                                   "--recording", recording,  "--script",
                                   s.script,      "--defs",   s.varDefs};
  std::string err = run.StartCommand(port, std::move(args), {}, output);
  if (err.empty()) return err;
  std::string why = FirstLine(output);
  // A peer that wrote nothing leaves just StartCommand's error.
  return why.empty() ? err : fmt::format("{} ({})", err, why);
}

}  // namespace kestrix::bench
