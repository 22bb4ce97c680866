// Request paths: splitting a request target into its decoded path and raw query, cleaning a
// path the way the router compares it, and escaping a path back for a Location header.
//
//   auto target = http::ParseTarget("/a%20b/../c?x=1");   // path "/a b/../c", query "x=1"
//   http::CleanPath("//metrics/./x/");                   // "/metrics/x/"
//
// Pure functions; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.hpp"

namespace kestrix::http {

struct Target {
  std::string path;      // percent-decoded; "*" for an asterisk-form target
  std::string rawQuery;  // after "?", undecoded
};

// Splits an origin-form ("/p?q"), absolute-form ("http://h/p?q") or asterisk-form ("*")
// target. Fails on any other form and on a malformed percent escape.
errors::Result<Target> ParseTarget(std::string_view target);

// Merges repeated slashes and resolves "." and ".." segments; a path that ended in "/" keeps
// its trailing slash. The result always begins with "/".
std::string CleanPath(std::string_view path);

// Percent-encodes what may not appear literally in a URL path (controls, spaces, "?", "#",
// "%", non-ASCII bytes, ...), so that a decoded path can be sent back in a header.
std::string EscapePath(std::string_view path);

}  // namespace kestrix::http
