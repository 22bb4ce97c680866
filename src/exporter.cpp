#include "exporter.hpp"

#include <thread>

#include "internal/server/server.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/prom/registry.hpp"

namespace kestrix {

errors::Error Run(const std::string& name, const std::string& version) {
  logger::InitDefaultLog();

  std::string ver = version.empty() ? server::kDefaultVersion : version;

  // These live until the process ends: connection threads, the collector and the watchers may
  // still use them while the process exits, so they are never destroyed.
  static prom::Registry promReg;
  static server::ExitSignal exitSignal;
  static server::Server srv(name, ver, promReg, exitSignal);

  logger::Infof("{} version: {}\n", srv.Name, srv.Version);

  if (errors::Error err = srv.SetUp()) {
    logger::Errorf("SetUp error: {}", err);
    return err;
  }

  std::thread([] {
    if (errors::Error err = srv.Run()) {
      logger::Errorf("Run error: {}", err);
      srv.SetRunError(err);
    }
    srv.Exit();
  }).detach();

  exitSignal.Wait();
  srv.Stop();
  logger::Info("Exit exporter server completed");
  return srv.RunError();
}

}  // namespace kestrix
