// The one `Server` of the program: its configuration, its metrics registry, its middleware and
// its HTTP server, the fixed order of the set-up steps, the run phase and the orderly stop.
//
//   server::Server srv("kestrix", "1.0.0", registry, exitSignal);
//   if (errors::Error err = srv.SetUp()) return err;
//   std::thread run([&] { if (auto err = srv.Run()) ...; srv.Exit(); });
//   exitSignal.Wait();
//   srv.Stop();
//
// Set-up runs on the main thread before any other task exists; afterwards the fields are only
// read, except `Error` (written by the run task under its lock) and the exit signal.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "internal/exporter/config.hpp"
#include "internal/server/exit_signal.hpp"
#include "internal/server/request.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/http/handler.hpp"

namespace kestrix::prom {
class Registry;
}
namespace kestrix::http {
class Server;
}

namespace kestrix::server {

inline constexpr const char* kDefaultVersion = "1.0.0";

class Server {
 public:
  Server(std::string name, std::string version, prom::Registry& promReg, ExitSignal& exitSignal);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the set-up steps in their fixed order; stops at the first failure.
  errors::Error SetUp();
  // Starts the signal watcher, then serves HTTP until the server is shut down or fails.
  errors::Error Run();
  // Shuts the HTTP server down with a one-second deadline.
  void Stop();
  // Closes the exit signal; later calls do nothing.
  void Exit();

  // Records the error the run phase ended with; read after the exit signal.
  void SetRunError(errors::Error err);
  errors::Error RunError() const;

  // Serves one request: the middleware list first, then the router.
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r);
  // Appends a middleware; set-up only.
  void Use(HandlerFunc handler);

  std::string Name;
  std::string Version;
  exporter::Config CommonConfig;
  config::Settings ExporterConfig;

  // The set-up steps; each is its own concern.
  errors::Error parse();
  errors::Error loadConfig();
  errors::Error setupLog();
  void setupCmdArg();
  errors::Error setupHttpServer();
  errors::Error initializeKestrix();

  void healthzHandler(http::ResponseWriter& w, const http::Request& r) const;

 private:
  Request createRequest(http::ResponseWriter& w, const http::Request& r) const;

  prom::Registry& promReg_;
  std::vector<HandlerFunc> handlers_;
  http::Handler router_;  // the routes; set by setupHttpServer
  ExitSignal& exitSignal_;
  mutable std::mutex errorMu_;
  errors::Error error_;  // guarded by errorMu_
  std::once_flag callback_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace kestrix::server
