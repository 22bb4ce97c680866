// The names of user ids, from the system's user database (getpwuid_r: /etc/passwd, or whatever
// the name service is set to use), kept in a cache so that a scrape asks the database once per
// user, not once per sample.
//
//   resolve::UserNames users;
//   users.Name(0);      // "root"
//   users.Name(4242);   // none when the database has no such user: the caller keeps "4242"
//   users.Name(-1);     // none: no user has a negative id
//
// The bounds: at most `capacity` ids are kept (when full, the cache starts over); a name found
// is kept, an id without one is asked again no sooner than kRetryMissingAfter later, so that a
// user made after the first lookup gets its name. The database is asked without the cache's
// lock held: a slow name service holds up only the lookup that waits for it.
// Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "pkg/sync/shared_mutex.hpp"

namespace kestrix::resolve {

class UserNames {
 public:
  // Asks a user database for one id: its name, or none when it has no entry for it.
  using Lookup = std::function<std::optional<std::string>(uint32_t uid)>;

  static constexpr size_t kDefaultCapacity = 4096;
  static constexpr std::chrono::seconds kRetryMissingAfter{60};

  UserNames();  // the system's user database
  // Asks `lookup` instead: a test's own database. `capacity` must be at least 1.
  explicit UserNames(Lookup lookup, size_t capacity = kDefaultCapacity);
  UserNames(const UserNames&) = delete;
  UserNames& operator=(const UserNames&) = delete;

  // The name of user `uid`; none for a uid the database does not know, and at once for a number
  // that is no uid (negative, or past the largest: 4294967295 is (uid_t)-1, "no user").
  std::optional<std::string> Name(int64_t uid);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::optional<std::string> name;
    Clock::time_point retryAt;  // for an entry without a name: when to ask again
  };

  const Lookup lookup_;
  const size_t capacity_;
  sync::SharedMutex mu_;
  std::unordered_map<uint32_t, Entry> entries_ KESTRIX_GUARDED_BY(mu_);
};

}  // namespace kestrix::resolve
