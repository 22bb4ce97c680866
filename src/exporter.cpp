#include "exporter.hpp"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "internal/exporter/registry.hpp"
#include "internal/metrics/scripts.hpp"
#include "internal/metrics/self_metrics.hpp"
#include "internal/privsep/client.hpp"
#include "internal/privsep/split.hpp"
#include "internal/server/exit_signal.hpp"
#include "internal/server/options.hpp"
#include "internal/server/server.hpp"
#include "kestrix_revision.hpp"
#include "pkg/bpfstats/stats_enabler.hpp"
#include "pkg/bpftrace/child_host.hpp"
#include "pkg/flags/parser.hpp"
#include "pkg/hostcheck/memlock.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/logger/plain.hpp"
#include "pkg/prom/registry.hpp"
#include "pkg/sys/file_access.hpp"
#include "pkg/sys/spawn.hpp"

namespace kestrix {
namespace {

// What a bpftrace that ends on its own means. With one script the exporter has nothing left to
// do: a failure stops it with status 1 (the orderly stop, which ends what it started), and a
// clean end leaves it serving what it can.
// With several, a script whose child ended, with a failure or not, is down and starts again
// after its backoff, and the others go on: a script that only counts for a while (a BEGIN that
// ends the script itself) must not leave a hole in a host's metrics for the rest of the run.
metrics::Scripts::ExitPolicy OnBpftraceExit(metrics::Scripts& scripts, server::Server& srv) {
  return [&scripts, &srv](const std::string& script, const bpftrace::ChildExit& exit, size_t all) {
    if (all <= 1) {
      if (exit.failed) {
        logger::Plainf("bpftrace process exited: {}", exit.text);
        srv.Exit(/*failed=*/true);
        return;
      }
      logger::Plainf("bpftrace process exited");
      return;
    }
    if (exit.failed) {
      logger::Plainf("bpftrace process exited: {} (script {})", exit.text, script);
    } else {
      logger::Plainf("bpftrace process exited (script {})", script);
    }
    scripts.RestartLater(script, exit.failed ? exit.Why() : "bpftrace exited");
  };
}

// kestrix's own metrics, served with --web.enable-exporter-metrics. The kernel counts what BPF
// programs cost only while asked to, which costs every run a little: only when kestrix's own
// metrics are served, for as long as they are (the switch returned).
// Whether the kernel counts the programs' run time: held in `held`, or, for a serving side, by
// the privileged side.
bool ServeOwnMetrics(metrics::SelfMetrics& self, metrics::Scripts& scripts,
                     const std::optional<privsep::ServingSide>& serving,
                     std::unique_ptr<bpfstats::StatsEnabler>& held) {
  self.Enable();
  scripts.ServeScrapeFigures();
  if (serving) return true;
  errors::Result<std::unique_ptr<bpfstats::StatsEnabler>> enabled =
      bpfstats::StatsEnabler::Enable();
  if (!enabled.ok()) {
    logger::Warnf("The BPF programs' run counts stay at 0: {}", enabled.error());
    return false;
  }
  held = std::move(enabled).value();
  return true;
}

// The serving side's children are made, and their programs read, by the privileged side, which
// also holds the kernel's run statistics on whenever the configuration sets a ceiling.
void ServeThroughPrivilegedSide(metrics::Scripts& scripts, privsep::Client& privileged) {
  scripts.HostChildrenWith(privileged);
  scripts.ReadBpfWith([&privileged](pid_t pid, const bpfstats::ReadOptions& options) {
    return privileged.ReadBpf(pid, options);
  });
  scripts.EnableStatsWith([]() -> errors::Result<std::shared_ptr<void>> {
    return std::shared_ptr<void>(std::make_shared<bool>(true));
  });
}

// The serving side of a kestrix that started as root gives its rights up before it reads a file
// or the network; what it must open, it asks the privileged side for. None alone.
errors::Result<std::optional<privsep::ServingSide>> TakeServingSide() {
  std::optional<privsep::ServingSide> serving = privsep::ServingSideOf();
  if (serving) {
    if (errors::Error err = privsep::DropPrivileges(*serving)) return err;
  }
  return serving;
}

// The serving side's end of the socket to the privileged side, through which it reaches every
// file the configuration names; none alone.
std::unique_ptr<privsep::Client> ReachPrivilegedSide(
    const std::optional<privsep::ServingSide>& side, server::ExitSignal& exitSignal) {
  if (!side) return nullptr;
  auto privileged = std::make_unique<privsep::Client>(sys::UniqueFd(side->socket), [&exitSignal] {
    logger::Error("The privileged side has gone: stopping");
    (void)exitSignal.Close();
  });
  sys::RouteConfiguredFiles(*privileged);
  return privileged;
}

// What the check and the dashboard print, after which the program ends; none to serve.
std::optional<Ending> RunOnce(server::Server& srv, const server::Options& options) {
  // The check reports what set-up would meet, and the program ends there.
  if (options.configCheck) {
    errors::Error err = srv.Check();
    return Ending{err ? 1 : 0, err};
  }
  if (options.configDashboard) {
    errors::Error err = srv.Dashboard();
    return Ending{err ? 1 : 0, err};
  }
  return std::nullopt;
}

// The host check by the privileged side, which runs bpftrace; none alone.
std::function<errors::Result<std::vector<hostcheck::Finding>>()> HostCheckOf(
    privsep::Client* privileged) {
  if (privileged == nullptr) return {};
  return [privileged] { return privileged->CheckHost(); };
}

// Whom --bpftrace.user names, with the capabilities bpftrace needs; none for root.
errors::Result<std::optional<sys::RunAs>> BpftraceUser(const server::Options& options) {
  if (options.bpftraceUser.empty()) return std::optional<sys::RunAs>();
  errors::Result<sys::RunAs> as = sys::LookUpUser(options.bpftraceUser);
  if (!as.ok()) return errors::Errorf("--bpftrace.user: {}", as.error());
  as.value().capabilities = bpftrace::BpftraceCapabilities();
  return std::optional<sys::RunAs>(std::move(as).value());
}

// kestrix in two: this process keeps root's rights for bpftrace and serves the other, which it
// starts as `options.web.user` to serve HTTP; how the serving side ended is how kestrix ends.
Ending RunSplit(const std::string& program, const std::vector<std::string>& args,
                const server::Options& options, std::optional<sys::RunAs> bpftraceAs) {
  errors::Result<privsep::Broker::Ended> ended =
      privsep::RunPrivilegedSide({.user = options.web.user,
                                  .program = program,
                                  .args = args,
                                  .configPath = options.file.configPath,
                                  .webConfigPath = options.web.configFile,
                                  .options = options.bpftrace,
                                  .holdStats = options.web.exporterMetrics,
                                  .bpftraceAs = std::move(bpftraceAs)});
  if (!ended.ok()) return {1, ended.error()};
  return {.status = ended.value().status, .err = {}, .signal = ended.value().signal};
}

// Started as root, kestrix runs in two (and this process becomes the privileged side, until the
// serving side ends); else it makes its children itself, as --bpftrace.user when given.
std::optional<Ending> RunSplitOrHost(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const server::Options& options, metrics::Scripts& scripts,
                                     std::unique_ptr<bpftrace::ChildHost>& here) {
  errors::Result<std::optional<sys::RunAs>> bpftraceAs = BpftraceUser(options);
  if (!bpftraceAs.ok()) return Ending{1, bpftraceAs.error()};
  if (::geteuid() == 0 && !options.web.user.empty()) {
    return RunSplit(program, args, options, bpftraceAs.value());
  }
  if (bpftraceAs.value()) {
    here = bpftrace::NewLocalHost(bpftraceAs.value());
    scripts.HostChildrenWith(*here);
  }
  return std::nullopt;
}

// Set-up, then the run phase on a thread of its own, until the exit signal; then the orderly
// stop.
Ending SetUpAndServe(server::Server& srv, metrics::Scripts& scripts,
                     server::ExitSignal& exitSignal) {
  if (errors::Error err = srv.SetUp()) {
    logger::Errorf("SetUp error: {}", err);
    return {1, err};
  }
  std::thread run([&srv] {
    if (errors::Error err = srv.Run()) {
      logger::Errorf("Run error: {}", err);
      srv.SetRunError(err);
    }
    srv.Exit();
  });

  exitSignal.Wait();
  // A reload or a restart under way is cut short first (the children it is starting end), so
  // that nothing the stop waits for waits on a bpftrace that does not report; the children that
  // serve go on answering the requests in progress.
  scripts.Cancel();
  srv.Stop();
  // bpftrace goes with the exporter: its probes would cost every traced event with nobody
  // reading. A scrape still waiting for its answer then ends, and so does its thread.
  scripts.Stop();
  logger::Info("Exit exporter server completed");
  run.join();
  if (errors::Error err = srv.RunError()) return {1, err};
  return {srv.ExitedOnFailure() ? 1 : 0, {}};
}

}  // namespace

Ending Run(const std::string& name, const std::string& version, const std::string& program,
           std::vector<std::string> args) {
  const errors::Result<std::optional<privsep::ServingSide>> side = TakeServingSide();
  if (!side.ok()) return {1, side.error()};
  const std::optional<privsep::ServingSide>& serving = side.value();
  logger::InitDefaultLog();
  logger::Debugf("{}", hostcheck::RaiseMemlockLimit().Text());  // before any child inherits it
  const std::string ver = version.empty() ? server::kDefaultVersion : version;

  // What the program is made of, in the order it starts up; each part lives until Run returns
  // and is handed to the others by reference. The privileged side, as the serving side reaches
  // it, outlives everything it serves.
  server::ExitSignal exitSignal;
  std::unique_ptr<privsep::Client> privileged = ReachPrivilegedSide(serving, exitSignal);
  std::unique_ptr<bpftrace::ChildHost> here;  // what makes the children, when not the default
  server::Options options;  // the option table, filled when set-up parses the command line
  flags::Parser parser(program);
  server::AddOptions(parser, options);
  prom::Registry promReg;  // what the metrics path serves: the exporter's collectors only
  exporter::Registry collectors;
  // The bpftrace collectors, one per script; set-up starts their bpftrace.
  metrics::Scripts scripts;
  collectors.Register(scripts);
  if (privileged) ServeThroughPrivilegedSide(scripts, *privileged);
  metrics::ReloadStatus reloads(std::chrono::system_clock::now());
  // kestrix's own metrics, after the bpftrace collectors whose collections they report; they
  // emit only when the command line turns them on.
  metrics::SelfMetrics self(scripts, reloads, {.version = ver, .revision = KESTRIX_REVISION});
  collectors.Register(self);
  // The kernel's BPF run statistics, held while kestrix's own metrics are served.
  std::unique_ptr<bpfstats::StatsEnabler> bpfStats;
  bool runTimesCounted = false;  // the kernel counts the programs' run time, here or there
  server::Server srv(name, ver, args,
                     {.options = options,
                      .parser = parser,
                      .promReg = promReg,
                      .collectors = collectors,
                      .scripts = scripts,
                      .reloads = reloads,
                      .exitSignal = exitSignal,
                      .bpfRunTimes = &runTimesCounted,
                      .checkHost = HostCheckOf(privileged.get())});
  scripts.OnExit(OnBpftraceExit(scripts, srv));

  // The privileged side has said these already.
  if (!serving) logger::Infof("{} version: {}\n", srv.Name(), srv.Version());

  if (std::optional<int> status = srv.ParseCommandLine(/*quiet=*/serving.has_value())) {
    return {*status, {}};
  }
  if (std::optional<Ending> once = RunOnce(srv, options)) return *once;
  if (std::optional<Ending> split =
          serving ? std::nullopt : RunSplitOrHost(program, args, options, scripts, here)) {
    return *split;
  }
  if (options.web.exporterMetrics) {
    runTimesCounted = ServeOwnMetrics(self, scripts, serving, bpfStats);
  }
  return SetUpAndServe(srv, scripts, exitSignal);
}

}  // namespace kestrix
