#include "exporter.hpp"

#include <thread>

#include "internal/exporter/registry.hpp"
#include "internal/metrics/bpftrace.hpp"
#include "internal/metrics/self_metrics.hpp"
#include "internal/server/exit_signal.hpp"
#include "internal/server/options.hpp"
#include "internal/server/server.hpp"
#include "kestrix_revision.hpp"
#include "pkg/flags/parser.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/prom/registry.hpp"

namespace kestrix {

errors::Error Run(const std::string& name, const std::string& version, const std::string& program,
                  std::vector<std::string> args) {
  logger::InitDefaultLog();
  const std::string ver = version.empty() ? server::kDefaultVersion : version;

  // What the program is made of, in the order it starts up; each part lives until Run returns
  // and is handed to the others by reference.
  server::Options options;  // the option table, filled when set-up parses the command line
  flags::Parser parser(program);
  server::AddOptions(parser, options);
  prom::Registry promReg;  // what the metrics path serves: the exporter's collectors only
  exporter::Registry collectors;
  metrics::Kestrix kestrix;  // the bpftrace collector; set-up starts its bpftrace
  collectors.Register(kestrix);
  // kestrix's own metrics, after the bpftrace collector whose collection they report; they
  // emit only when the command line turns them on.
  metrics::SelfMetrics self(kestrix, {.version = ver, .revision = KESTRIX_REVISION});
  collectors.Register(self);
  server::ExitSignal exitSignal;
  server::Server srv(name, ver, std::move(args),
                     {.options = options,
                      .parser = parser,
                      .promReg = promReg,
                      .collectors = collectors,
                      .kestrix = kestrix,
                      .exitSignal = exitSignal});

  logger::Infof("{} version: {}\n", srv.Name(), srv.Version());

  srv.ParseCommandLine();
  // The check reports what set-up would meet, and the program ends there.
  if (options.configCheck) return srv.Check();
  if (options.web.exporterMetrics) self.Enable();

  if (errors::Error err = srv.SetUp()) {
    logger::Errorf("SetUp error: {}", err);
    return err;
  }

  std::thread run([&srv] {
    if (errors::Error err = srv.Run()) {
      logger::Errorf("Run error: {}", err);
      srv.SetRunError(err);
    }
    srv.Exit();
  });

  exitSignal.Wait();
  srv.Stop();
  // bpftrace goes with the exporter: its probes would cost every traced event with nobody
  // reading. A scrape still waiting for its answer then ends, and so does its thread.
  kestrix.Stop();
  logger::Info("Exit exporter server completed");
  run.join();
  return srv.RunError();
}

}  // namespace kestrix
