// The one `Server` of the program: the fixed order of the set-up steps, the run phase and the
// orderly stop, or instead of them the configuration check. The entry builds what the server
// works with (the option table, the registries, the bpftrace collector, the exit signal), owns
// it, and hands it over by reference; the server owns what set-up makes (the configuration
// records, the HTTP server, the thread that runs the reloads SIGHUP asks for), and Run the
// signal watcher.
//
//   server::Server srv("kestrix", "1.0.0", args, {options, parser, promReg, collectors, scripts,
//                                                  reloads, exitSignal});
//   if (std::optional<int> status = srv.ParseCommandLine()) return *status;
//   if (options.configCheck) return srv.Check();
//   if (options.configDashboard) return srv.Dashboard();
//   if (errors::Error err = srv.SetUp()) return err;
//   std::thread run([&] { if (auto err = srv.Run()) srv.SetRunError(err); srv.Exit(); });
//   exitSignal.Wait();
//   srv.Stop();
//   run.join();
//
// Parsing, set-up and the check run on the main thread before any other thread exists. Run runs on
// one thread; Exit, Reload, SetRunError and RunError are safe from any thread; Stop runs on the
// main thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/resolve.hpp"
#include "internal/exporter/config.hpp"
#include "internal/exporter/registry.hpp"
#include "internal/metrics/scripts.hpp"
#include "internal/metrics/self_metrics.hpp"
#include "internal/server/exit_signal.hpp"
#include "internal/server/options.hpp"
#include "internal/server/start_up.hpp"
#include "pkg/bpfstats/stats_enabler.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/flags/parser.hpp"
#include "pkg/hostcheck/hostcheck.hpp"
#include "pkg/http/server.hpp"
#include "pkg/prom/registry.hpp"
#include "pkg/sync/mutex.hpp"
#include "pkg/utils/coalesced_task.hpp"
#include "pkg/webconfig/watcher.hpp"

namespace kestrix::server {

inline constexpr const char* kDefaultVersion = "1.0.0";

// What the entry built for the whole run; it must outlive the Server.
struct Parts {
  Options& options;  // the option table, bound to `parser`
  flags::Parser& parser;
  prom::Registry& promReg;         // served on the metrics path
  exporter::Registry& collectors;  // holds `scripts`
  metrics::Scripts& scripts;       // the bpftrace collectors
  metrics::ReloadStatus& reloads;  // how the reloads went
  ExitSignal& exitSignal;          // the main thread waits on it
  // Whether the kernel counts the BPF programs' run time, held on while kestrix's own metrics
  // are served (by this process, or by the privileged side); the entry sets it before SetUp.
  const bool* bpfRunTimes = nullptr;
  // The host check, where another process finds the host as bpftrace meets it; none: this one.
  std::function<errors::Result<std::vector<hostcheck::Finding>>()> checkHost{};
};

class Server final : private StartUpPlaces {
 public:
  Server(std::string name, std::string version, std::vector<std::string> args, Parts parts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Reads the command line into the option table. The first step, before SetUp or Check. On
  // help or a command-line error, the parser's output is on standard error, and the status the
  // program ends with is returned.
  // `quiet` leaves out the line that says it begins (the privileged side said it already).
  std::optional<int> ParseCommandLine(bool quiet = false);
  // Runs the start-up (see StartUp) with the places that act: the log file, the web
  // configuration and the HTTP server (not yet listening), the scripts' bpftrace; stops at the
  // first failure, which it logs and returns.
  errors::Error SetUp();
  // The configuration check instead of set-up: the same start-up with the places that only look
  // (see ConfigCheck). Prints one line per finding on standard output; fails, saying how many
  // errors it found, when any finding is one. Serves nothing and writes no log file.
  errors::Error Check();
  // The dashboard instead of set-up: the same start-up with places that gather what each script
  // serves (see ConfigDashboard). Prints the dashboard's JSON on standard output, and the
  // warnings and errors on standard error; with an error, no dashboard, and fails saying how
  // many. Serves nothing, writes no log file and starts no bpftrace.
  errors::Error Dashboard();
  // Starts the signal watcher, then serves HTTP until the server is shut down or fails. A SIGHUP
  // asks the reload thread for a reload (see utils::CoalescedTask): the watcher is free for the
  // next signal at once, and SIGHUPs that come during a reload make one more after it.
  errors::Error Run();
  // Shuts the HTTP server down with a one-second deadline.
  void Stop();
  // Closes the exit signal; later calls do nothing. A failure (`failed`), from any call, makes
  // the program end with status 1 after its orderly stop.
  void Exit(bool failed = false);
  // Whether an Exit said the run failed.
  bool ExitedOnFailure() const { return failed_.load(std::memory_order_relaxed); }
  // Reads the configuration file again and applies its scripts (see metrics::Scripts::Apply),
  // after resolving it as set-up does; fails, logging why and keeping what runs, when the file
  // cannot be read or parsed, its scripts do not resolve, or a changed script does not start (in
  // time: see metrics::Scripts::Apply). The
  // listen address, the log and the web configuration file are read at start only. On the
  // reload thread for SIGHUP, and on an HTTP handler's for POST /-/reload when asked for; one at
  // a time. A stop cuts it short (metrics::Scripts::Cancel).
  errors::Error Reload();

  // Records the error the run phase ended with; read after the exit signal.
  void SetRunError(errors::Error err);
  errors::Error RunError() const;

  const std::string& Name() const { return name_; }
  const std::string& Version() const { return version_; }

 private:
  // The settings, from the command line and the configuration file as it is now.
  config::Resolved resolveSettings() const;

  // The places of the start-up that act.
  errors::Error Configuration(const config::Resolved& resolved) override;
  errors::Error HttpServer(const config::Resolved& resolved) override;
  errors::Error Scripts(const config::Resolved& resolved) override;
  // The web configuration, the routes and the HTTP server (not yet listening).
  errors::Error setupHttpServer();

  const std::string name_;
  const std::string version_;
  const std::vector<std::string> args_;
  Parts parts_;

  // Made by set-up, then only read.
  exporter::Config common_;
  sync::Mutex reloadMu_;                           // one reload at a time
  std::unique_ptr<webconfig::Watcher> webConfig_;  // outlives http_, which uses it
  std::unique_ptr<http::Server> http_;

  std::once_flag exited_;
  std::atomic<bool> failed_{false};
  mutable sync::Mutex errorMu_;
  errors::Error error_ KESTRIX_GUARDED_BY(errorMu_);

  // Runs the reloads SIGHUP asks for; made by Run, joined with the server (after the stop has
  // cut a reload under way short), and declared last so that it goes first.
  std::unique_ptr<utils::CoalescedTask> reloads_;
};

}  // namespace kestrix::server
