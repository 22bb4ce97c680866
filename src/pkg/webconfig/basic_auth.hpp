// HTTP basic authentication against the web configuration's basic_auth_users: a handler
// wrapper that runs the next handler for a request with a right user name and password, and
// answers any other 401 with "WWW-Authenticate: Basic".
//
//   webconfig::BasicAuth auth([&watcher] { return watcher.CurrentUsers(); });
//   http::Handler handler = auth.Wrap(std::move(router));   // refers to `auth`
//
// With no users configured every request goes through. Passwords are checked against their
// bcrypt hashes; a user name that is not configured is checked against a decoy hash of the same
// cost, so that how long a refusal takes does not tell which names exist. A successful check is
// remembered (by a keyed digest of the name, the password and the hash, never the password
// itself), so that a scraper asking every 15 seconds costs one bcrypt in all rather than one per
// scrape; a changed hash or password misses the cache and is checked afresh.
//
// bcrypt is slow on purpose, which makes wrong passwords a way to take every core: at most
// `maxChecks` checks run at once, `maxWaiting` more wait up to `slotWait` for one to end, and a
// request beyond them is answered 429 "Too Many Requests" (with Retry-After) without a check.
// 429 rather than 401, because nothing was found wrong with its credentials: Prometheus shows
// the status as the scrape's error, and a client with the right password is not told it is
// wrong, nor a browser made to ask for it again. A remembered login never waits for a check: it
// is looked up before any.
//
// Safe from any number of threads; checks run in parallel (up to the cap), outside any lock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "pkg/http/handler.hpp"
#include "pkg/http/log_throttle.hpp"
#include "pkg/sync/cond_var.hpp"
#include "pkg/sync/mutex.hpp"
#include "pkg/webconfig/config.hpp"

namespace kestrix::webconfig {

class BasicAuth {
 public:
  // Called for each request: the users in force (null or empty: no check).
  using UsersSource = std::function<std::shared_ptr<const Users>()>;
  // Whether a password matches a hash: bcrypt, unless a test puts its own. Must not throw.
  using Matcher = std::function<bool(std::string_view password, std::string_view hash)>;

  // One bcrypt check at a time, as the other exporters that read this file have it: a flood of
  // wrong passwords takes one core, whatever the host has.
  static constexpr size_t kMaxChecks = 1;
  // Requests that may wait for a check to end; each holds a handler thread while it waits.
  static constexpr size_t kMaxWaiting = 4;
  // How long one waits: a few checks of the usual cost (10, tens of milliseconds each).
  static constexpr std::chrono::milliseconds kSlotWait{500};

  struct Options {
    size_t maxChecks = kMaxChecks;
    size_t maxWaiting = kMaxWaiting;
    std::chrono::milliseconds slotWait = kSlotWait;
    Matcher matches;  // unset: BcryptMatches
  };

  // What a request's credentials earned it.
  enum class Verdict {
    kAllowed,  // no users configured, or a right name and password
    kRefused,  // no credentials, or wrong ones: 401
    kBusy,     // not checked, every check being taken: 429
  };

  explicit BasicAuth(UsersSource users) : BasicAuth(std::move(users), Options{}) {}
  BasicAuth(UsersSource users, Options options);
  BasicAuth(const BasicAuth&) = delete;
  BasicAuth& operator=(const BasicAuth&) = delete;

  // Runs `next` when Decide(r) allows it; else answers 401 "Unauthorized" with
  // WWW-Authenticate: Basic, or 429 with Retry-After when no check could be had.
  void Serve(http::ResponseWriter& w, const http::Request& r, const http::Handler& next);

  // Serve around `next`, as a handler. It refers to this object, which must outlive it.
  http::Handler Wrap(http::Handler next);

  // Whether the request may go on: allowed with no users configured, or with an Authorization
  // header of the Basic scheme whose user name and password match; busy when its password would
  // need a check and none could be had; refused otherwise.
  Verdict Decide(const http::Request& r);

 private:
  using Digest = std::array<uint8_t, 32>;
  struct DigestHash {
    size_t operator()(const Digest& d) const;
  };

  // Whether `password` matches `hash`, from the cache or by a check.
  Verdict Check(std::string_view hash, std::string_view user, std::string_view password);
  // A check, within the cap; kBusy when none could be had in time.
  Verdict Match(std::string_view password, std::string_view hash);
  // Takes a check's place, waiting for one as the options allow; false when none was had.
  bool TakeSlot();
  void GiveSlot();
  // The decoy hash for `users`, made again when the users change.
  std::string DecoyFor(const std::shared_ptr<const Users>& users);
  // The cache's key for a check; none when it cannot be made (no key), and then nothing is
  // remembered.
  std::optional<Digest> DigestOf(std::string_view user, std::string_view password,
                                 std::string_view hash) const;

  const UsersSource users_;
  const Options options_;
  std::array<uint8_t, 32> digestKey_{};  // random, per process: the cache means nothing outside
  bool keyed_ = false;                   // whether a random key could be had

  sync::Mutex mu_;
  std::unordered_set<Digest, DigestHash> passed_ KESTRIX_GUARDED_BY(mu_);  // successful checks
  std::shared_ptr<const Users> decoyUsers_ KESTRIX_GUARDED_BY(mu_);  // the users decoy_ is for
  std::string decoy_ KESTRIX_GUARDED_BY(mu_);

  sync::Mutex slotsMu_;
  sync::CondVar slotFreed_;
  size_t running_ KESTRIX_GUARDED_BY(slotsMu_) = 0;  // checks under way
  size_t waiting_ KESTRIX_GUARDED_BY(slotsMu_) = 0;  // requests waiting for one
  http::LogThrottle busyLog_;
};

}  // namespace kestrix::webconfig
