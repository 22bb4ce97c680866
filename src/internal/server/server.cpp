#include "internal/server/server.hpp"

#include <chrono>
#include <future>
#include <thread>

#include "config/config.hpp"
#include "pkg/http/server.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/logger/output.hpp"
#include "pkg/utils/signal.hpp"

namespace kestrix::server {
namespace {

// How long a graceful stop waits for requests in progress.
constexpr auto kShutdownDeadline = std::chrono::seconds(1);

}  // namespace

Server::Server(std::string name, std::string version, prom::Registry& promReg,
               ExitSignal& exitSignal)
    : Name(std::move(name)),
      Version(std::move(version)),
      CommonConfig(exporter::DefaultConfig()),
      promReg_(promReg),
      exitSignal_(exitSignal) {}

Server::~Server() = default;

errors::Error Server::SetUp() {
  logger::Info("Parsing command line arguments...");
  (void)parse();

  logger::Info("Loading configuration file...");
  (void)loadConfig();

  logger::Info("Setting up logging...");
  if (errors::Error err = setupLog()) {
    logger::Errorf("SetUp error: {}", err);
    return err;
  }

  const std::string& path = exporter::ConfigFilePath();
  logger::Infof("Loading BPFTrace configuration from {}...", path);
  errors::Result<config::Settings> settings = config::LoadConfigFile(path);
  if (!settings.ok()) {
    logger::Warnf("Failed to load config file for BPFTrace settings: {}", settings.error());
    logger::Info("Using default or command-line settings");
  } else {
    ExporterConfig = settings.value();
    logger::Infof("Successfully loaded BPFTrace settings from config file: {}",
                  config::FormatSettings(ExporterConfig));
  }

  logger::Info("Applying command-line arguments...");
  setupCmdArg();

  logger::Info("Setting up HTTP server...");
  if (errors::Error err = setupHttpServer()) {
    logger::Errorf("SetUp error: {}", err);
    return err;
  }

  logger::Info("Initializing Kestrix...");
  if (errors::Error err = initializeKestrix()) {
    logger::Errorf("Failed to initialize Kestrix: {}", err);
    return err;
  }

  logger::Info("Setup completed successfully");
  return {};
}

errors::Error Server::Run() {
  // Signals are watched from the very start of the run phase; before it they keep their
  // default action, so a long bpftrace start-up can still be interrupted at once. Serving
  // begins only once the watcher is in place, so that no early signal meets the default.
  std::promise<void> watching;
  std::future<void> watched = watching.get_future();
  std::thread([this, &watching] {
    utils::HandleSignals([this] { Exit(); }, [&watching] { watching.set_value(); });
  }).detach();
  watched.wait();

  logger::Infof("{} sucessfully setup. SetUp running.", Name);
  logger::Infof("Runing  {}", Name);

  errors::Error err = server_->ListenAndServe();
  if (!err || err == http::ErrServerClosed()) return {};
  logger::Errorf("ListenAndServe Error: {}\n", err.message());
  return err;
}

void Server::Stop() {
  logger::Info("Stopping Server");
  logger::LogOutput("Shutting down server...");

  auto deadline = std::chrono::steady_clock::now() + kShutdownDeadline;
  errors::Error err = server_ ? server_->Shutdown(deadline) : errors::Error();
  if (!err) {
    logger::Info("Server gracefully stopped");
  } else if (err == http::ErrDeadlineExceeded() || std::chrono::steady_clock::now() >= deadline) {
    logger::Warn("Server shutdown timed out");
  } else {
    logger::Errorf("Server Shutdown Error: {}", err.message());
  }
}

void Server::Exit() {
  std::call_once(callback_, [this] { exitSignal_.Close(); });
}

void Server::SetRunError(errors::Error err) {
  std::scoped_lock lock(errorMu_);
  error_ = std::move(err);
}

errors::Error Server::RunError() const {
  std::scoped_lock lock(errorMu_);
  return error_;
}

}  // namespace kestrix::server
