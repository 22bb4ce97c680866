#include "pkg/webconfig/basic_auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "pkg/http/handler.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/webconfig/basic_credentials.hpp"
#include "pkg/webconfig/bcrypt.hpp"

namespace kestrix::webconfig {
namespace {

constexpr int kUnauthorized = 401;
constexpr int kTooManyRequests = 429;
// What a client refused for want of a check is told to wait before it asks again.
constexpr std::string_view kRetryAfterSeconds = "1";
// Successful checks remembered; past this the memory is cleared and starts again. A handful of
// scrapers fill a few entries; the bound only matters against churn.
constexpr size_t kMaxRemembered = 256;

void AppendLength(std::string& buffer, size_t length) {
  uint64_t n = length;
  buffer.append(reinterpret_cast<const char*>(&n), sizeof n);
}

// Wipes a text that held a password before its memory goes back to the allocator.
void Wipe(std::string& text) { OPENSSL_cleanse(text.data(), text.size()); }

}  // namespace

size_t BasicAuth::DigestHash::operator()(const Digest& d) const {
  // The digest is uniformly random already: its first bytes are as good a hash as any.
  size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

BasicAuth::BasicAuth(UsersSource users, Options options)
    : users_(std::move(users)), options_(std::move(options)) {
  keyed_ = RAND_bytes(digestKey_.data(), static_cast<int>(digestKey_.size())) == 1;
}

http::Handler BasicAuth::Wrap(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    Serve(w, r, next);
  };
}

void BasicAuth::Serve(http::ResponseWriter& w, const http::Request& r, const http::Handler& next) {
  switch (Decide(r)) {
    case Verdict::kAllowed:
      next(w, r);
      return;
    case Verdict::kRefused:
      w.SetHeader("WWW-Authenticate", "Basic");
      http::PlainError(w, "Unauthorized", kUnauthorized);
      return;
    case Verdict::kBusy:
      if (uint64_t skipped = 0; busyLog_.Allow(skipped)) {
        logger::Warnf(
            "http: {} {} refused with 429: the limit of {} password checks at once, and {} "
            "waiting for one, is reached; {} more refused since the last message",
            r.method, r.path, options_.maxChecks, options_.maxWaiting, skipped);
      }
      w.SetHeader("Retry-After", kRetryAfterSeconds);
      http::PlainError(w, "Too many password checks at once, try again later.", kTooManyRequests);
      return;
  }
}

BasicAuth::Verdict BasicAuth::Decide(const http::Request& r) {
  std::shared_ptr<const Users> users = users_ ? users_() : nullptr;
  if (users == nullptr || users->empty()) return Verdict::kAllowed;
  std::optional<BasicCredentials> credentials = ParseBasicAuthorization(r.Header("Authorization"));
  if (!credentials) return Verdict::kRefused;
  std::string_view user = credentials->User();
  std::string_view password = credentials->Password();
  Verdict verdict = Verdict::kRefused;
  auto found = users->find(user);
  if (found != users->end()) {
    verdict = Check(found->second, user, password);
  } else if (Check(DecoyFor(users), user, password) == Verdict::kBusy) {
    // Costs what a known user's check costs, and is refused whatever it finds; refused for want
    // of a check as a known user's would be.
    verdict = Verdict::kBusy;
  }
  credentials->Wipe();
  return verdict;
}

BasicAuth::Verdict BasicAuth::Check(std::string_view hash, std::string_view user,
                                    std::string_view password) {
  // Looked up before a check is asked for, so that a remembered login never waits for one.
  std::optional<Digest> digest = DigestOf(user, password, hash);
  if (digest) {
    sync::MutexLock lock(mu_);
    if (passed_.contains(*digest)) return Verdict::kAllowed;
  }
  Verdict verdict = Match(password, hash);
  if (verdict == Verdict::kAllowed && digest) {
    sync::MutexLock lock(mu_);
    if (passed_.size() >= kMaxRemembered) passed_.clear();
    passed_.insert(*digest);
  }
  return verdict;
}

BasicAuth::Verdict BasicAuth::Match(std::string_view password, std::string_view hash) {
  if (!TakeSlot()) return Verdict::kBusy;
  bool matched =
      options_.matches ? options_.matches(password, hash) : BcryptMatches(password, hash);
  GiveSlot();
  return matched ? Verdict::kAllowed : Verdict::kRefused;
}

bool BasicAuth::TakeSlot() {
  sync::MutexLock lock(slotsMu_);
  if (running_ < options_.maxChecks) {
    ++running_;
    return true;
  }
  if (waiting_ >= options_.maxWaiting) return false;
  ++waiting_;
  const auto deadline = std::chrono::steady_clock::now() + options_.slotWait;
  while (running_ >= options_.maxChecks && slotFreed_.WaitUntil(lock, deadline)) {
  }
  --waiting_;
  if (running_ >= options_.maxChecks) return false;
  ++running_;
  return true;
}

void BasicAuth::GiveSlot() {
  {
    sync::MutexLock lock(slotsMu_);
    --running_;
  }
  slotFreed_.NotifyOne();
}

std::string BasicAuth::DecoyFor(const std::shared_ptr<const Users>& users) {
  sync::MutexLock lock(mu_);
  if (decoyUsers_ == users) return decoy_;
  // The dearest cost configured: a decoy cheaper than a user's hash would show in the timing.
  int cost = 0;
  for (const auto& [name, hash] : *users) cost = std::max(cost, BcryptCost(hash).value_or(0));
  decoy_ = BcryptDecoy(cost);
  // Without a random salt, a configured hash serves: the check costs the same and its result
  // is thrown away.
  if (decoy_.empty()) decoy_ = users->begin()->second;
  decoyUsers_ = users;
  return decoy_;
}

std::optional<BasicAuth::Digest> BasicAuth::DigestOf(std::string_view user,
                                                     std::string_view password,
                                                     std::string_view hash) const {
  if (!keyed_) return std::nullopt;
  // Lengths first, so that no two different triples give the same bytes.
  std::string message;
  message.reserve(3 * sizeof(uint64_t) + user.size() + password.size() + hash.size());
  AppendLength(message, user.size());
  message.append(user);
  AppendLength(message, password.size());
  message.append(password);
  AppendLength(message, hash.size());
  message.append(hash);
  Digest digest{};
  unsigned int length = 0;
  bool made = HMAC(EVP_sha256(), digestKey_.data(), static_cast<int>(digestKey_.size()),
                   reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                   digest.data(), &length) != nullptr &&
              length == digest.size();
  Wipe(message);
  if (!made) return std::nullopt;
  return digest;
}

}  // namespace kestrix::webconfig
