#include "pkg/webconfig/bcrypt.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace kestrix::webconfig {
namespace {

constexpr int kMinCost = 4;
constexpr int kMaxCost = 31;
// "$2b$10$": the prefix, two cost digits and a dollar sign.
constexpr size_t kHeaderLength = 7;
constexpr size_t kSaltLength = 22;
constexpr size_t kHashPartLength = 31;
constexpr size_t kHashLength = kHeaderLength + kSaltLength + kHashPartLength;  // 60
// The prefix a decoy is made with; any of the accepted three costs the same.
constexpr const char* kDecoyPrefix = "$2b$";

bool IsBcryptBase64(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/';
}

// The cost of a text that starts like a bcrypt hash or setting ("$2b$10$" and a salt), or none.
std::optional<int> SettingCost(std::string_view text) {
  if (text.size() < kHeaderLength + kSaltLength) return std::nullopt;
  if (text[0] != '$' || text[1] != '2' || text[3] != '$' || text[6] != '$') return std::nullopt;
  if (text[2] != 'a' && text[2] != 'b' && text[2] != 'y') return std::nullopt;
  if (text[4] < '0' || text[4] > '9' || text[5] < '0' || text[5] > '9') return std::nullopt;
  int cost = (text[4] - '0') * 10 + (text[5] - '0');
  if (cost < kMinCost || cost > kMaxCost) return std::nullopt;
  for (char c : text.substr(kHeaderLength)) {
    if (!IsBcryptBase64(c)) return std::nullopt;
  }
  return cost;
}

}  // namespace

std::optional<int> BcryptCost(std::string_view hash) {
  if (hash.size() != kHashLength) return std::nullopt;
  return SettingCost(hash);
}

bool BcryptMatches(std::string_view password, std::string_view hash) {
  if (!SettingCost(hash)) return false;
  // crypt_r reads C strings: a NUL inside the password would silently cut it short.
  if (password.find('\0') != std::string_view::npos) return false;
  std::string passwordText(password);
  std::string setting(hash);
  // crypt_r's work area is about 32 KiB, too large for a connection thread's stack; zeroed
  // before first use, as crypt_r asks. A bcrypt takes milliseconds, the allocation nothing.
  auto data = std::make_unique<crypt_data>();
  const char* computed = crypt_r(passwordText.c_str(), setting.c_str(), data.get());
  bool matches = false;
  // libxcrypt reports failure with null or a text starting with '*', never a valid hash.
  if (computed != nullptr && computed[0] != '*') {
    size_t length = std::strlen(computed);
    matches = length == hash.size() && CRYPTO_memcmp(computed, hash.data(), length) == 0;
  }
  OPENSSL_cleanse(passwordText.data(), passwordText.size());
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return matches;
}

std::string BcryptDecoy(int cost) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libxcrypt takes them from the system's random source.
  if (crypt_gensalt_rn(kDecoyPrefix, static_cast<unsigned long>(cost), nullptr, 0, setting,
                       sizeof setting) == nullptr) {
    return {};
  }
  return setting;
}

}  // namespace kestrix::webconfig
