/*
 * Turns an Authorization header into a user name and password, and builds such a header from them.
 * Parsing checks the scheme, decodes the rest into the result's own string and records where the
 * first colon stands; the name and the password are then views into that string. Each failure
 * gives no credentials, and bytes already decoded are overwritten first. Building joins the two
 * texts, encodes them and wipes the joined copy.
 */
#include "pkg/webconfig/basic_credentials.hpp"

#include <openssl/crypto.h>

#include <cstdint>

#include "pkg/http/handler.hpp"

namespace kestrix::webconfig {
namespace {

constexpr std::string_view kSchemePrefix = "Basic ";  // the scheme's name is case-insensitive
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// The inverse of kAlphabet. "=" gives -1 like any foreign character, so padding in the middle of a
// text is refused.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with its padding, as clients send credentials, into `out`; false for anything
// else, and then `out` holds nothing of what was decoded.
bool DecodeBase64(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  size_t padding = 0;
  // Stops at two: a third "=" stays in the text and fails in the loop below.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == kPad) {
    ++padding;
  }
  // Room for the longest result (8 characters give at most 6 bytes), so that push_back never
  // reallocates and leaves decoded bytes in freed memory.
  out.reserve(text.size() / 4 * 3);
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    int v = Base64Value(text[i]);
    if (v < 0) {
      OPENSSL_cleanse(out.data(), out.size());
      out.clear();
      return false;
    }
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  // Three characters carry 18 bits: two bytes, and two spare bits that the shifts drop.
  if (count == 3) {  // one "="
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  } else if (count == 2) {  // "=="
    out.push_back(static_cast<char>(bits >> 4));
  } else if (count != 0) {
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    return false;
  }
  return true;
}

std::string EncodeBase64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 because in.size() - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n =
        (uint32_t{uint8_t(in[i])} << 16) | (uint32_t{uint8_t(in[i + 1])} << 8) | uint8_t(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  if (in.size() - i == 1) {
    // "a" is 0x61: its top six bits give 24, "Y", the other two give 16, "Q", so the result is
    // "YQ==".
    uint32_t n = uint32_t{uint8_t(in[i])} << 16;
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kPad, kPad};
  } else if (in.size() - i == 2) {
    uint32_t n = (uint32_t{uint8_t(in[i])} << 16) | (uint32_t{uint8_t(in[i + 1])} << 8);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kPad};
  }
  return out;
}

}  // namespace

// User() and Password() point into these bytes, so call this after their last use.
void BasicCredentials::Wipe() { OPENSSL_cleanse(decoded.data(), decoded.size()); }

std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view header) {
  if (header.size() < kSchemePrefix.size() ||
      !http::EqualFold(header.substr(0, kSchemePrefix.size()), kSchemePrefix)) {
    return std::nullopt;
  }
  // Decoded in place, and returned as it is, so that no copy of the password is left behind.
  std::optional<BasicCredentials> credentials(std::in_place);
  if (!DecodeBase64(header.substr(kSchemePrefix.size()), credentials->decoded)) {
    return std::nullopt;
  }
  size_t colon = credentials->decoded.find(':');
  if (colon == std::string::npos) {
    credentials->Wipe();
    return std::nullopt;
  }
  credentials->colon = colon;
  return credentials;
}

std::string BasicAuthorization(std::string_view user, std::string_view password) {
  std::string joined;
  // Reserved in full, so that no append moves the text and leaves the password in a buffer the
  // wipe below misses.
  joined.reserve(user.size() + 1 + password.size());
  joined.append(user).append(":").append(password);
  std::string header = std::string(kSchemePrefix) + EncodeBase64(joined);
  OPENSSL_cleanse(joined.data(), joined.size());
  return header;
}

}  // namespace kestrix::webconfig
