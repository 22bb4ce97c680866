#include "pkg/resolve/user_names.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

#include "pkg/utf8/repair.hpp"

namespace kestrix::resolve {
namespace {

// getpwuid_r's buffer: what the system suggests, else this much to start with; it doubles
// while the entry does not fit, up to the largest (an entry bigger than that is no user's).
constexpr size_t kPasswdBufferStart = 1024;
constexpr size_t kPasswdBufferMax = 1 << 20;

// The largest uid: (uid_t)-1 itself means "no user" to the kernel and the database.
constexpr int64_t kLargestUid = std::numeric_limits<uint32_t>::max() - 1;

std::optional<std::string> SystemUserName(uint32_t uid) {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(suggested > 0 ? static_cast<size_t>(suggested) : kPasswdBufferStart);
  while (true) {
    passwd entry{};
    passwd* found = nullptr;
    int err = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < kPasswdBufferMax) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // Any other failure (the name service is down, say) is as good as no entry here: the id
    // keeps its number and is asked again later.
    if (err != 0 || found == nullptr || found->pw_name == nullptr) return std::nullopt;
    // A name service may hand out any bytes; a label value must be UTF-8.
    return utf8::Repaired(found->pw_name);
  }
}

}  // namespace

UserNames::UserNames() : UserNames(SystemUserName) {}

UserNames::UserNames(Lookup lookup, size_t capacity)
    : lookup_(std::move(lookup)), capacity_(capacity) {}

std::optional<std::string> UserNames::Name(int64_t uid) {
  if (uid < 0 || uid > kLargestUid) return std::nullopt;
  const auto id = static_cast<uint32_t>(uid);
  {
    sync::SharedLock lock(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end() && (it->second.name || Clock::now() < it->second.retryAt)) {
      return it->second.name;
    }
  }
  std::optional<std::string> name = lookup_(id);
  {
    sync::MutexLock lock(mu_);
    if (entries_.size() >= capacity_ && !entries_.contains(id)) entries_.clear();
    entries_[id] = Entry{name, Clock::now() + kRetryMissingAfter};
  }
  return name;
}

}  // namespace kestrix::resolve
