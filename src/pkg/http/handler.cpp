/*
 * Looks up request header fields through one case-blind comparison, and writes the plain-text
 * error reply through whatever ResponseWriter it is given.
 */
#include "pkg/http/handler.hpp"

#include <algorithm>
#include <cctype>

namespace kestrix::http {

bool EqualFold(std::string_view a, std::string_view b) {
  // Equal sizes come first, or std::equal could read past the end of `b`.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  // A field sent with an empty value looks the same as an absent one here; HeaderValues tells them
  // apart.
  return {};
}

std::vector<std::string_view> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) values.emplace_back(value);
  }
  return values;
}

void PlainError(ResponseWriter& w, std::string_view text, int status) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  // The fields are set before this call, since later ones have no effect.
  w.WriteHeader(status);
  std::string body;
  body.reserve(text.size() + 1);
  body.append(text);
  body.push_back('\n');
  // A client that went away gets nothing more; there is no one left to tell.
  (void)w.Write(body);
}

}  // namespace kestrix::http
