/*
 * Holds the configuration and its file stamps in one State behind a shared pointer that is
 * replaced whole, so readers copy the pointer under mu_ and then work without a lock. Start loads
 * the first State before any thread runs; after that Watch sleeps for checkInterval and calls
 * Refresh, which loads into a new State and publishes it whether or not the load succeeded.
 * Failures pass through a throttle under logMu_ that keeps the latest until it may be logged.
 */
#include "pkg/webconfig/watcher.hpp"

#include <pthread.h>

#include <utility>

#include "pkg/logger/logger.hpp"

namespace kestrix::webconfig {

// A configuration in use together with the files last read, which are newer than it when their
// reading failed.
struct Watcher::State {
  std::shared_ptr<const Loaded> good;
  StampedFiles files;
};

errors::Result<std::unique_ptr<Watcher>> Watcher::Start(std::string path, Options options) {
  State first;
  errors::Result<Loaded> loaded = Load(path, &first.files);
  if (!loaded.ok()) return loaded.error();
  first.good = std::make_shared<const Loaded>(std::move(loaded).value());
  auto watcher = std::make_unique<Watcher>(Token{}, std::move(path), std::move(options),
                                           std::make_shared<const State>(std::move(first)));
  if (watcher->options_.checkInterval > std::chrono::milliseconds::zero()) {
    // The thread keeps the object's address, which stays the same when the unique_ptr moves to the
    // caller, and the destructor joins before the members go.
    Watcher* self = watcher.get();
    watcher->thread_ = std::thread([self] {
      pthread_setname_np(pthread_self(), "web-config");  // so that the thread can be told apart
      self->Watch();
    });
  }
  return watcher;
}

Watcher::Watcher(Token, std::string path, Options options, std::shared_ptr<const State> state)
    : path_(std::move(path)), options_(std::move(options)), state_(std::move(state)) {}

Watcher::~Watcher() {
  {
    // Set under the lock, so that Watch cannot test the flag, miss the notification and sleep out
    // a whole interval.
    sync::MutexLock lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.NotifyAll();
  if (thread_.joinable()) thread_.join();
}

void Watcher::Watch() {
  for (;;) {
    {
      sync::MutexLock lock(stopMu_);
      // Fixed before the loop, so that a spurious wake-up resumes the wait for the same moment.
      // The lock is released before Refresh, so a stop can be requested during a reload, though
      // the join still waits for it.
      const auto due = std::chrono::steady_clock::now() + options_.checkInterval;
      while (!stopping_ && stopCv_.WaitUntil(lock, due)) {
      }
      if (stopping_) return;
    }
    Refresh();
  }
}

errors::Result<http::TlsContextPtr> Watcher::TlsContext() const { return Current()->tls; }

http::TlsContextFunc Watcher::TlsHook() {
  return [this] { return TlsContext(); };
}

std::shared_ptr<const Loaded> Watcher::Current() const { return Snapshot()->good; }

std::shared_ptr<const Users> Watcher::CurrentUsers() const {
  std::shared_ptr<const Loaded> loaded = Current();
  // Points at the users but shares ownership of the whole Loaded, so a later Publish cannot free
  // them while a caller holds them.
  return std::shared_ptr<const Users>(loaded, &loaded->config.users);
}

std::shared_ptr<const Headers> Watcher::CurrentHeaders() const {
  std::shared_ptr<const Loaded> loaded = Current();
  return std::shared_ptr<const Headers>(loaded, &loaded->config.headers);
}

std::shared_ptr<const Watcher::State> Watcher::Snapshot() const {
  sync::MutexLock lock(mu_);
  return state_;
}

void Watcher::Publish(std::shared_ptr<const State> state) {
  sync::MutexLock lock(mu_);
  state_ = std::move(state);
}

void Watcher::Refresh() {
  sync::MutexLock reload(reloadMu_);
  std::shared_ptr<const State> current = Snapshot();
  if (!current->files.Changed()) {
    // The relaxed read is enough because the flag is just a hint: heldBack_ is tested again under
    // logMu_.
    if (anyHeldBack_.load(std::memory_order_relaxed)) LogHeldBackFailure();
    return;
  }

  auto next = std::make_shared<State>();
  errors::Result<Loaded> loaded = Load(path_, &next->files);
  errors::Error failure;
  if (!loaded.ok()) {
    // Compared with the last good configuration, not the last one read, so a refused switch is
    // still refused on the next edit.
    failure = loaded.error();
  } else if ((loaded.value().tls != nullptr) != (current->good->tls != nullptr)) {
    failure = errors::Errorf(
        "{}: tls_server_config was {}; switching between plain HTTP and TLS takes a restart", path_,
        loaded.value().tls != nullptr ? "added" : "removed");
  }
  if (failure) {
    // The files as they are now are known to be bad: they are not read again until they change.
    next->good = current->good;
    Publish(std::move(next));
    LogFailure(failure);
    return;
  }
  next->good = std::make_shared<const Loaded>(std::move(loaded).value());
  Publish(std::move(next));
  {
    // A good load discards the failure held back, but lastLogged_ stays, so the next failure still
    // waits out the interval.
    sync::MutexLock lock(logMu_);
    heldBack_.clear();
    notLogged_ = 0;
    anyHeldBack_.store(false, std::memory_order_relaxed);
  }
  logger::Infof("Reloaded web config file {}", path_);
}

void Watcher::LogFailure(const errors::Error& err) {
  sync::MutexLock lock(logMu_);
  heldBack_ = err.message();
  ++notLogged_;
  anyHeldBack_.store(true, std::memory_order_relaxed);
  LogHeldBackLocked();
}

void Watcher::LogHeldBackFailure() {
  sync::MutexLock lock(logMu_);
  LogHeldBackLocked();
}

// With a one-minute interval and failures at 0, 20 and 40 seconds, the first is logged at once,
// the second is held, and the third replaces it with notLogged_ at 2. The first check from 60
// seconds on logs the third and counts 1 earlier failure.
void Watcher::LogHeldBackLocked() {
  if (heldBack_.empty()) return;
  auto now = options_.clock ? options_.clock() : std::chrono::steady_clock::now();
  if (lastLogged_ && now - *lastLogged_ < options_.errorLogInterval) return;
  lastLogged_ = now;
  // The failure held back is the latest; any before it were replaced by it unlogged.
  int replaced = notLogged_ - 1;
  notLogged_ = 0;
  std::string message = std::exchange(heldBack_, std::string());
  anyHeldBack_.store(false, std::memory_order_relaxed);
  if (replaced > 0) {
    logger::Errorf(
        "Failed to reload web config file, keeping the last good one: {} ({} earlier failures "
        "not logged)",
        message, replaced);
  } else {
    logger::Errorf("Failed to reload web config file, keeping the last good one: {}", message);
  }
}

}  // namespace kestrix::webconfig
