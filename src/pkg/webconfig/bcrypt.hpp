// bcrypt password hashes, as the web configuration's basic_auth_users hold them: recognising
// one, reading its cost, and checking a password against it with libxcrypt's crypt_r.
//
//   if (!webconfig::BcryptCost(hash)) ...                        // not a bcrypt hash
//   bool ok = webconfig::BcryptMatches("s3cret", hash);          // costs one bcrypt
//   std::string decoy = webconfig::BcryptDecoy(10);              // a random salt, cost 10
//
// A check costs what the hash's cost says (2^cost rounds); that is the point of bcrypt.
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrix::webconfig {

// The cost of a bcrypt hash ("$2a$", "$2b$" or "$2y$", a two-digit cost from 04 to 31, "$",
// then 53 characters of bcrypt's base64), or none when `hash` is not one. These three
// prefixes name the same algorithm ($2y$ is PHP's name for $2b$); "$2x$", kept by libxcrypt for
// hashes made by an old, broken implementation, is not accepted.
std::optional<int> BcryptCost(std::string_view hash);

// Whether `password` hashes to `hash`, compared in constant time. False for a hash that is not
// a bcrypt hash, and for a password crypt_r cannot take (one holding a NUL byte, or longer than
// it accepts). Only the first 72 bytes of a password count, as always with bcrypt.
bool BcryptMatches(std::string_view password, std::string_view hash);

// A bcrypt setting of the given cost with a fresh random salt: checking any password against it
// costs as much as checking against a real hash of that cost, and never succeeds, since it holds
// no hash part to match. Empty when no random salt can be had.
std::string BcryptDecoy(int cost);

}  // namespace kestrix::webconfig
