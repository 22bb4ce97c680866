// bcrypt hashes for the tests, made with libxcrypt at the lowest cost (4), so that a check takes
// a fraction of a millisecond instead of the tens a real cost of 10 takes.
//
//   std::string hash = testing::BcryptHash("s3cret");            // "$2b$04$..."
//   std::string y = testing::BcryptHash("s3cret", "$2y$");        // "$2y$04$..."
//
// Safe from any thread.
#pragma once

#include <crypt.h>

#include <memory>
#include <string>

namespace kestrix::webconfig::testing {

inline constexpr unsigned long kTestCost = 4;

// A hash of `password` with a fresh salt; empty when libxcrypt cannot make one.
inline std::string BcryptHash(const std::string& password, const char* prefix = "$2b$") {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix, kTestCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return "";
  }
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_r(password.c_str(), setting, data.get());
  if (hash == nullptr || hash[0] == '*') return "";
  return hash;
}

}  // namespace kestrix::webconfig::testing
