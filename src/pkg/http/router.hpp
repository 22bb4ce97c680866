// The path router: maps request paths to handlers.
//
//   http::Router router;
//   if (auto err = router.Handle("/metrics", metrics)) ...;   // exactly "/metrics"
//   (void)router.Handle("/static/", files);                   // "/static/" and all below it
//   (void)router.Handle("/", landing);                        // whatever no other route takes
//   router.ServeHTTP(w, request);
//
// Rules: a pattern without a trailing slash matches that path alone; one ending in "/" matches
// itself and every path below it, the longest such pattern winning, and the same path without
// the slash is redirected to it (301) unless that path has a route of its own. Paths are
// compared decoded and cleaned: a request whose path is not clean (repeated slashes, "." or
// ".." segments) is redirected (301) to the clean path, query kept, and no handler runs.
// Neither the method nor the host takes part. A path that no pattern matches gets 404.
//
// Register routes before serving; ServeHTTP may then run on any number of threads at once.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/errors/error.hpp"
#include "pkg/http/handler.hpp"

namespace kestrix::http {

class Router {
 public:
  // Adds a route. Fails for an empty pattern, one not starting with "/", one that is not a
  // clean path (it could never match), one holding a space or a brace (they would read as a
  // method, a host or a wildcard elsewhere), a missing handler, and a pattern already taken.
  errors::Error Handle(std::string pattern, Handler handler);

  void ServeHTTP(ResponseWriter& w, const Request& r) const;

 private:
  // The handler of a clean path, or null; sets `redirect` when the path should gain a slash.
  const Handler* match(const std::string& path, bool& redirect) const;

  std::map<std::string, Handler, std::less<>> exact_;
  std::map<std::string, Handler, std::less<>> subtrees_;  // patterns ending in "/"
};

// Why `pattern` cannot be a route, whatever else is registered: empty, not starting with "/",
// holding a space or a brace, or not a clean path. The message is the bare reason.
errors::Error CheckPattern(std::string_view pattern);

// Sends 301 Moved Permanently to `location`, with a short HTML note for browsers.
void RedirectPermanent(ResponseWriter& w, const Request& r, std::string_view location);

}  // namespace kestrix::http
