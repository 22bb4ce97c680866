#include "pkg/webconfig/basic_auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include "pkg/http/handler.hpp"
#include "pkg/webconfig/bcrypt.hpp"

namespace kestrix::webconfig {
namespace {

constexpr int kUnauthorized = 401;
constexpr std::string_view kSchemePrefix = "Basic ";  // the scheme's name is case-insensitive
// Successful checks remembered; past this the memory is cleared and starts again. A handful of
// scrapers fill a few entries; the bound only matters against churn.
constexpr size_t kMaxRemembered = 256;

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with its padding, as clients send credentials; none for anything else.
std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    int v = Base64Value(text[i]);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count == 3) {  // one "="
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  } else if (count == 2) {  // "=="
    out.push_back(static_cast<char>(bits >> 4));
  } else if (count != 0) {
    return std::nullopt;
  }
  return out;
}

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

BasicAuth::BasicAuth(UsersSource users) : users_(std::move(users)) {
  keyed_ = RAND_bytes(digestKey_.data(), static_cast<int>(digestKey_.size())) == 1;
}

http::Handler BasicAuth::Wrap(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    Serve(w, r, next);
  };
}

void BasicAuth::Serve(http::ResponseWriter& w, const http::Request& r, const http::Handler& next) {
  if (Allowed(r)) {
    next(w, r);
    return;
  }
  w.SetHeader("WWW-Authenticate", "Basic");
  http::PlainError(w, "Unauthorized", kUnauthorized);
}

bool BasicAuth::Allowed(const http::Request& r) {
  std::shared_ptr<const Users> users = users_ ? users_() : nullptr;
  if (users == nullptr || users->empty()) return true;
  std::string_view header = r.Header("Authorization");
  if (header.size() < kSchemePrefix.size() ||
      !http::EqualFold(header.substr(0, kSchemePrefix.size()), kSchemePrefix)) {
    return false;
  }
  std::optional<std::string> credentials = DecodeBase64(header.substr(kSchemePrefix.size()));
  if (!credentials) return false;
  bool allowed = false;
  size_t colon = credentials->find(':');
  if (colon != std::string::npos) {
    std::string_view text = *credentials;
    std::string_view user = text.substr(0, colon);
    std::string_view password = text.substr(colon + 1);
    auto found = users->find(user);
    if (found != users->end()) {
      allowed = Check(found->second, user, password);
    } else {
      // Costs what a known user's check costs, and is refused whatever it finds.
      (void)Check(DecoyFor(users), user, password);
    }
  }
  Wipe(*credentials);
  return allowed;
}

bool BasicAuth::Check(std::string_view hash, std::string_view user, std::string_view password) {
  std::optional<Digest> digest = DigestOf(user, password, hash);
  if (digest) {
    sync::MutexLock lock(mu_);
    if (passed_.contains(*digest)) return true;
  }
  if (!BcryptMatches(password, hash)) return false;
  if (digest) {
    sync::MutexLock lock(mu_);
    if (passed_.size() >= kMaxRemembered) passed_.clear();
    passed_.insert(*digest);
  }
  return true;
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
