// The user name and password of an `Authorization` header of the Basic scheme (RFC 7617), as
// clients send them: the scheme's name in any case, one space, then "user:password" in standard
// base64 with its padding.
//
//   std::optional<webconfig::BasicCredentials> c = webconfig::ParseBasicAuthorization(
//       "Basic cHJvbWV0aGV1czpzM2NyZXQ=");   // user "prometheus", password "s3cret"
//   ...
//   c->Wipe();                                // before the memory goes back
//
// The user name ends at the first colon, so a password may hold colons and a name cannot.
// Anything else (another scheme, no colon, text that is not base64) gives none. Pure
// functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrix::webconfig {

struct BasicCredentials {
  std::string decoded;  // "user:password", as sent
  size_t colon = 0;     // where the user name ends

  std::string_view User() const { return std::string_view(decoded).substr(0, colon); }
  std::string_view Password() const { return std::string_view(decoded).substr(colon + 1); }
  // Overwrites the password's bytes, and the name's, in place.
  void Wipe();
};

std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view header);

// The header value a client sends for `user` and `password`: "Basic " and their base64.
std::string BasicAuthorization(std::string_view user, std::string_view password);

}  // namespace kestrix::webconfig
