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
// Safe from any number of threads; checks run in parallel, outside any lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "pkg/http/handler.hpp"
#include "pkg/sync/mutex.hpp"
#include "pkg/webconfig/config.hpp"

namespace kestrix::webconfig {

class BasicAuth {
 public:
  // Called for each request: the users in force (null or empty: no check).
  using UsersSource = std::function<std::shared_ptr<const Users>()>;

  explicit BasicAuth(UsersSource users);
  BasicAuth(const BasicAuth&) = delete;
  BasicAuth& operator=(const BasicAuth&) = delete;

  // Runs `next` when Allowed(r), else answers 401 "Unauthorized" with WWW-Authenticate: Basic.
  void Serve(http::ResponseWriter& w, const http::Request& r, const http::Handler& next);

  // Serve around `next`, as a handler. It refers to this object, which must outlive it.
  http::Handler Wrap(http::Handler next);

  // Whether the request may go on: no users configured, or an Authorization header of the Basic
  // scheme whose user name and password match.
  bool Allowed(const http::Request& r);

 private:
  using Digest = std::array<uint8_t, 32>;
  struct DigestHash {
    size_t operator()(const Digest& d) const;
  };

  // Whether `password` matches `hash`, from the cache or by bcrypt.
  bool Check(std::string_view hash, std::string_view user, std::string_view password);
  // The decoy hash for `users`, made again when the users change.
  std::string DecoyFor(const std::shared_ptr<const Users>& users);
  // The cache's key for a check; none when it cannot be made (no key), and then nothing is
  // remembered.
  std::optional<Digest> DigestOf(std::string_view user, std::string_view password,
                                 std::string_view hash) const;

  const UsersSource users_;
  std::array<uint8_t, 32> digestKey_{};  // random, per process: the cache means nothing outside
  bool keyed_ = false;                   // whether a random key could be had

  sync::Mutex mu_;
  std::unordered_set<Digest, DigestHash> passed_ KESTRIX_GUARDED_BY(mu_);  // successful checks
  std::shared_ptr<const Users> decoyUsers_ KESTRIX_GUARDED_BY(mu_);  // the users decoy_ is for
  std::string decoy_ KESTRIX_GUARDED_BY(mu_);
};

}  // namespace kestrix::webconfig
