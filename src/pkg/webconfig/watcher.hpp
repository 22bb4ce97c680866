// The web configuration in use, kept up to date with its files: made at start-up from a good
// configuration, it looks at the configuration file and the files it names once per
// `checkInterval`, on a thread of its own, and reads them again only when one of them has
// changed, so that a certificate can be rotated (or a user added) without a restart.
//
//   errors::Result<std::unique_ptr<webconfig::Watcher>> web =
//       webconfig::Watcher::Start("/etc/orv-exporter/web.yml");
//   if (!web.ok()) return web.error();             // a bad file stops the start
//   webconfig::Watcher& watcher = *web.value();
//   options.tls = watcher.TlsHook();                // the server's per-connection hook
//   webconfig::BasicAuth auth([&watcher] { return watcher.CurrentUsers(); });
//   http::Handler handler = webconfig::WithHeaders(
//       [&watcher] { return watcher.CurrentHeaders(); }, auth.Wrap(std::move(router)));
//
// While nothing changed, a check costs one stat per file and no reading. A later edit that does
// not load (bad YAML, a missing file, a key that does not match its certificate, a certificate
// half-written by a rotation, a named pipe or a device put where a file was, a file larger than
// kMaxFileBytes) leaves the last good configuration in use and is logged at error, at most once
// per `errorLogInterval` (a failure held back is logged once the interval has passed); it is
// read again when its files change again. Whether kestrix speaks TLS at all is fixed at
// start-up: an edit that adds or removes tls_server_config is such a failure, so that an edit
// can never quietly turn an HTTPS endpoint into plain HTTP.
//
// Safe from any number of threads. The server's I/O threads, which must never wait, only take
// the configuration in place (TlsHook, CurrentUsers, CurrentHeaders): no file is looked at or
// read on them, so a file that cannot be read at once costs them nothing. The reading is done
// by the watcher's thread, which its destructor stops and joins, or by whoever calls Refresh.
// Failures are held back by a throttle of their own rather than http::LogThrottle's, which
// drops what it holds back: here the latest failure must come out eventually, since nothing
// is read again until the files change.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "pkg/errors/error.hpp"
#include "pkg/http/server_options.hpp"
#include "pkg/sync/cond_var.hpp"
#include "pkg/sync/mutex.hpp"
#include "pkg/webconfig/config.hpp"
#include "pkg/webconfig/file_stamp.hpp"
#include "pkg/webconfig/load.hpp"

namespace kestrix::webconfig {

class Watcher {
 private:
  struct Token {
    explicit Token() = default;
  };
  struct State;

 public:
  struct Options {
    // The shortest time between two logged reload failures.
    std::chrono::steady_clock::duration errorLogInterval = std::chrono::minutes(1);
    // What the interval is measured by; unset: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // How often the watcher's thread looks at the files. Zero: no thread; the files are read
    // again only when Refresh is called.
    std::chrono::milliseconds checkInterval = kCheckInterval;
  };

  // How soon an edit is taken up: a rotated certificate is served, at the latest, by the
  // connections made this long after it was written.
  static constexpr std::chrono::milliseconds kCheckInterval{1000};

  // Loads the web configuration at `path` (see Load); its error when the file is bad.
  static errors::Result<std::unique_ptr<Watcher>> Start(std::string path, Options options);
  static errors::Result<std::unique_ptr<Watcher>> Start(std::string path) {
    return Start(std::move(path), Options{});
  }

  // For Start only (its Token is private): a watcher is always made from a good configuration.
  Watcher(Token, std::string path, Options options, std::shared_ptr<const State> state);
  // Stops and joins the watcher's thread.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // The TLS context in use: null when kestrix speaks plain HTTP. No error once started: a
  // failed re-read keeps the last good context. Looks at no file.
  errors::Result<http::TlsContextPtr> TlsContext() const;

  // TlsContext as the server's hook (ServerOptions::tls). It refers to this watcher, which must
  // outlive the server.
  http::TlsContextFunc TlsHook();

  // Reads the files again if any has changed since they were last read, and logs a failure held
  // back once its interval has passed. One at a time: a second caller waits for the first, then
  // finds nothing changed.
  void Refresh();

  // The configuration in use, its users and its headers, as the latest Refresh left them
  // (nothing on disk is looked at). Each stays valid, unchanged, for as long as it is held.
  std::shared_ptr<const Loaded> Current() const;
  std::shared_ptr<const Users> CurrentUsers() const;
  std::shared_ptr<const Headers> CurrentHeaders() const;

 private:
  // The watcher's thread: Refresh once per checkInterval until the destructor says stop.
  void Watch();
  std::shared_ptr<const State> Snapshot() const;
  void Publish(std::shared_ptr<const State> state);
  void LogFailure(const errors::Error& err);
  void LogHeldBackFailure();
  void LogHeldBackLocked() KESTRIX_REQUIRES(logMu_);

  const std::string path_;
  const Options options_;

  mutable sync::Mutex mu_;
  std::shared_ptr<const State> state_ KESTRIX_GUARDED_BY(mu_);  // never null

  sync::Mutex reloadMu_;  // held by the one thread that re-reads; taken before mu_ and logMu_

  sync::Mutex logMu_;
  std::optional<std::chrono::steady_clock::time_point> lastLogged_ KESTRIX_GUARDED_BY(logMu_);
  std::string heldBack_ KESTRIX_GUARDED_BY(logMu_);  // a failure not yet logged, or empty
  int notLogged_ KESTRIX_GUARDED_BY(logMu_) = 0;     // failures held back since the last one logged
  std::atomic<bool> anyHeldBack_{false};  // whether heldBack_ is set, read without the lock

  sync::Mutex stopMu_;
  sync::CondVar stopCv_;
  bool stopping_ KESTRIX_GUARDED_BY(stopMu_) = false;
  std::thread thread_;  // the watcher's, when checkInterval is not zero; last, so made last
};

}  // namespace kestrix::webconfig
