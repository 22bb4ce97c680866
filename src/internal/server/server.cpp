#include "internal/server/server.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "config/config_file.hpp"
#include "internal/server/collector_init.hpp"
#include "internal/server/command_line.hpp"
#include "internal/server/config_check.hpp"
#include "internal/server/config_dashboard.hpp"
#include "internal/server/config_load.hpp"
#include "internal/server/host_check.hpp"
#include "internal/server/http_service.hpp"
#include "internal/server/log_setup.hpp"
#include "internal/server/start_up.hpp"
#include "pkg/http/open_files.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/logger/output.hpp"
#include "pkg/utils/signal.hpp"

namespace kestrix::server {
namespace {

// How long a graceful stop waits for requests in progress.
constexpr auto kShutdownDeadline = std::chrono::seconds(1);
// How long bpftrace may take to tell its version for the host check.
constexpr auto kHostVersionWait = std::chrono::seconds(5);

// The connection cap, not a descriptor limit left at a shell's default, is what should stop new
// connections.
void RaiseOpenFilesLimit() {
  errors::Result<http::OpenFilesLimit> files = http::RaiseOpenFilesLimit();
  if (!files.ok()) {
    logger::Warnf("Failed to raise the limit of open files: {}", files.error());
  } else if (files.value().now != files.value().before) {
    logger::Debugf("Raised the limit of open files from {} to {}", files.value().before,
                   files.value().now);
  }
}

}  // namespace

Server::Server(std::string name, std::string version, std::vector<std::string> args, Parts parts)
    : name_(std::move(name)),
      version_(std::move(version)),
      args_(std::move(args)),
      parts_(parts),
      common_(exporter::DefaultConfig()) {}

Server::~Server() = default;

std::optional<int> Server::ParseCommandLine(bool quiet) {
  if (!quiet) logger::Info("Parsing command line arguments...");
  return server::ParseCommandLine(parts_.parser, args_, parts_.options);
}

config::Resolved Server::resolveSettings() const {
  return config::Resolve(parts_.options.bpftrace,
                         config::ReadConfigFile(parts_.options.file.configPath));
}

errors::Error Server::Check() {
  ConfigCheck check(parts_.options, [](const Finding& finding) {
    fmt::print("{}\n", finding.Line());
    // Line by line, so that bpftrace's own messages on standard error fall in their place.
    std::fflush(stdout);
  });
  (void)StartUp(resolveSettings(), check);
  const size_t failed = check.Errors();
  if (failed == 0) return {};
  return errors::Errorf("the configuration check found {} {}", failed,
                        failed == 1 ? "error" : "errors");
}

errors::Error Server::Dashboard() {
  ConfigDashboard dashboard(
      parts_.options, [](const Finding& finding) { fmt::print(stderr, "{}\n", finding.Line()); });
  (void)StartUp(resolveSettings(), dashboard);
  const size_t failed = dashboard.Errors();
  if (failed == 0) {
    fmt::print("{}", dashboard.Json());
    return {};
  }
  return errors::Errorf("no dashboard: the configuration has {} {}", failed,
                        failed == 1 ? "error" : "errors");
}

errors::Error Server::SetUp() {
  if (errors::Error err = StartUp(resolveSettings(), *this)) return err;
  logger::Info("Setup completed successfully");
  return {};
}

// The configuration file, read once for both of its halves, then the log, whose file the
// bpftrace settings' lines already go to.
errors::Error Server::Configuration(const config::Resolved& resolved) {
  logger::Info("Loading configuration file...");
  LogCommonConfig(resolved);
  common_ = resolved.common;

  logger::Info("Setting up logging...");
  if (errors::Error err = SetupLog(resolved)) {
    logger::Errorf("SetUp error: {}", err);
    return err;
  }
  // In the log file, where an operator looks for why a setting did not take.
  LogConfigWarnings(resolved);

  logger::Infof("Loading BPFTrace configuration from {}...", resolved.configPath);
  LogSettingsOfTheFile(resolved);
  logger::Info("Applying command-line arguments...");
  LogCommandLine(parts_.options.bpftrace, resolved);
  return {};
}

errors::Error Server::HttpServer(const config::Resolved&) {
  logger::Info("Setting up HTTP server...");
  if (errors::Error err = setupHttpServer()) {
    logger::Errorf("SetUp error: {}", err);
    return err;
  }
  return {};
}

errors::Error Server::Scripts(const config::Resolved& resolved) {
  // Before any bpftrace starts, so that the log tells why one the host cannot run fails. A
  // bpftrace that does not tell its version fails its start too, which says why.
  if (parts_.checkHost) {
    errors::Result<std::vector<hostcheck::Finding>> found = parts_.checkHost();
    if (found.ok()) {
      LogHost(found.value());
    } else {
      logger::Warnf("Cannot check the host: {}", found.error());
    }
  } else {
    errors::Result<bpftrace::Version> version =
        bpftrace::AskVersion(resolved.settings.BpftracePath, kHostVersionWait);
    LogHost(CheckHost(version.ok() ? std::optional(version.value()) : std::nullopt));
  }
  logger::Info("Initializing Kestrix...");
  if (errors::Error err = InitializeKestrix(parts_.collectors, parts_.scripts, resolved)) {
    logger::Errorf("Failed to initialize Kestrix: {}", err);
    return err;
  }
  return {};
}

errors::Error Server::setupHttpServer() {
  const WebOptions& web = parts_.options.web;
  if (!web.configFile.empty()) {
    // A web configuration that does not load stops the start: serving without the TLS or the
    // credentials it asks for would expose what it is meant to protect.
    errors::Result<std::unique_ptr<webconfig::Watcher>> watcher =
        webconfig::Watcher::Start(web.configFile);
    if (!watcher.ok()) return errors::Errorf("web configuration: {}", watcher.error());
    webConfig_ = std::move(watcher).value();
  }
  errors::Result<HttpService> http = BuildHttpService(
      {.name = name_,
       .version = version_,
       .common = common_,
       .rateLimit = parts_.options.rateLimit,
       .web = web,
       .webConfig = webConfig_.get(),
       .promReg = parts_.promReg,
       .collectors = parts_.collectors,
       .reload = web.enableLifecycle ? std::function<errors::Error()>([this] { return Reload(); })
                                     : std::function<errors::Error()>(),
       .readiness = [&scripts = parts_.scripts] { return scripts.Readiness(); },
       .scripts = &parts_.scripts,
       .bpfRunTimes = parts_.bpfRunTimes != nullptr && *parts_.bpfRunTimes});
  if (!http.ok()) return http.error();
  RaiseOpenFilesLimit();
  http::ServerOptions serverOptions = ServerOptionsFrom(web);
  if (webConfig_) serverOptions.tls = webConfig_->TlsHook();
  http_ = std::make_unique<http::Server>(http.value().address, std::move(http.value().handler),
                                         std::move(serverOptions));
  return {};
}

errors::Error Server::Run() {
  // Signals are watched from the very start of the run phase; before it they keep their
  // default action, so a long bpftrace start-up can still be interrupted at once. Serving
  // begins only once the watcher is in place, so that no early signal meets the default. The
  // watcher ends with the run phase. A reload runs on a thread of its own, so that the watcher
  // is free for an exit signal while a bpftrace is starting.
  reloads_ = std::make_unique<utils::CoalescedTask>([this] { (void)Reload(); });
  const utils::SignalWatcher signals([this] { Exit(); },
                                     [reloads = reloads_.get()] { reloads->Request(); });

  logger::Infof("{} sucessfully setup. SetUp running.", name_);
  logger::Infof("Runing  {}", name_);

  errors::Error err = http_->ListenAndServe();
  if (!err || err.IsClosed()) return {};
  logger::Errorf("ListenAndServe Error: {}\n", err.message());
  return err;
}

void Server::Stop() {
  logger::Info("Stopping Server");
  logger::LogOutput("Shutting down server...");

  auto deadline = std::chrono::steady_clock::now() + kShutdownDeadline;
  errors::Error err = http_ ? http_->Shutdown(deadline) : errors::Error();
  if (!err) {
    logger::Info("Server gracefully stopped");
  } else if (err.IsDeadline() || std::chrono::steady_clock::now() >= deadline) {
    logger::Warn("Server shutdown timed out");
  } else {
    logger::Errorf("Server Shutdown Error: {}", err.message());
  }
}

errors::Error Server::Reload() {
  sync::MutexLock lock(reloadMu_);
  logger::Infof("Reloading configuration file {}...", parts_.options.file.configPath);
  // Only the scripts change on a reload; a file that cannot be had keeps what runs, rather than
  // falling back to the command line's script.
  const config::Resolved resolved = resolveSettings();
  LogConfigWarnings(resolved);
  errors::Error err = resolved.fileError ? resolved.fileError : resolved.error;
  if (!err) {
    err = parts_.scripts.Apply(resolved.settings.BpftracePath, resolved.scripts,
                               resolved.attachTimeout);
  }
  parts_.reloads.Record(!err, std::chrono::system_clock::now());
  if (err) {
    logger::Errorf("Failed to reload the configuration, keeping the last good one: {}", err);
    return err;
  }
  logger::Info("Reloaded the configuration");
  return {};
}

void Server::Exit(bool failed) {
  if (failed) failed_.store(true, std::memory_order_relaxed);
  std::call_once(exited_, [this] { parts_.exitSignal.Close(); });
}

void Server::SetRunError(errors::Error err) {
  sync::MutexLock lock(errorMu_);
  error_ = std::move(err);
}

errors::Error Server::RunError() const {
  sync::MutexLock lock(errorMu_);
  return error_;
}

}  // namespace kestrix::server
