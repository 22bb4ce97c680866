// The site icon served at "/favicon.ico": a 32x32 picture (a white "k" on the landing page's
// blue gradient, in a rounded square) in a 4,286-byte ICO file, made once at first use.
//
//   router.Handle("/favicon.ico", [icon = favicon{IconBytes()}](auto& w, auto& r) {
//     icon.ServeHTTP(w, r);
//   });
//
// The bytes never change; any number of request threads may serve them at once.
#pragma once

#include <cstddef>
#include <string>

#include "pkg/http/handler.hpp"

namespace kestrix::server {

inline constexpr size_t kIconFileSize = 4286;

// The icon file: ICO header, one directory entry, a BITMAPINFOHEADER, 32x32 BGRA pixels
// (bottom row first) and the 1-bit mask; every multi-byte field little-endian.
const std::string& IconBytes();

struct favicon {
  std::string body;

  // Content-Type "image/x-icon" and the icon, status 200, whatever the method and query.
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) const;
};

}  // namespace kestrix::server
