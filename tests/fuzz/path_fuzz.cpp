// Request targets on the way to a handler: splitting the target, cleaning its path, and the
// router that redirects unclean paths, on a router with the program's own routes.
//
// Promises checked: a clean path starts with "/", has no empty, "." or ".." segment and is
// its own clean path; a path escaped for a Location header reads back as itself; the router
// answers every target with a route's handler, a redirect to the clean path, or 404, and a
// redirect leads to a path that is clean.
#include <cstdint>
#include <map>
#include <string>

#include "fuzz_input.hpp"
#include "pkg/http/path.hpp"
#include "pkg/http/router.hpp"

namespace {

using namespace kestrix;

class Writer : public http::ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override {
    headers[std::string(name)] = std::string(value);
  }
  void DelHeader(std::string_view name) override { headers.erase(std::string(name)); }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  errors::Error Write(std::string_view) override {
    if (status == 0) status = 200;
    return {};
  }
  int status = 0;
  std::map<std::string, std::string> headers;
};

constexpr int kServed = 299;  // what the handlers below answer

http::Router& Routes() {
  static http::Router router = [] {
    http::Router r;
    auto served = [](http::ResponseWriter& w, const http::Request&) { w.WriteHeader(kServed); };
    for (const char* pattern : {"/metrics", "/healthz", "/favicon.ico", "/", "/static/"}) {
      if (r.Handle(pattern, served)) __builtin_trap();
    }
    return r;
  }();
  return router;
}

void CheckClean(const std::string& clean, std::string_view input) {
  fuzz::Check(!clean.empty() && clean.front() == '/', "a clean path starts with a slash", input);
  for (std::string_view bad : {"//", "/./", "/../"}) {
    fuzz::Check(clean.find(bad) == std::string::npos, "a clean path has no empty, . or .. segment",
                input);
  }
  fuzz::Check(!clean.ends_with("/.") && !clean.ends_with("/.."), "a clean path ends cleanly",
              input);
  fuzz::Check(http::CleanPath(clean) == clean, "cleaning a clean path changes nothing", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::Text(data, size);

  // The input as a path of its own.
  std::string clean = http::CleanPath(input);
  CheckClean(clean, input);
  std::string escaped = http::EscapePath(input);
  if (!input.empty() && input.front() == '/') {
    errors::Result<http::Target> back = http::ParseTarget(escaped);
    fuzz::Check(back.ok() && back.value().path == input && back.value().rawQuery.empty(),
                "an escaped path reads back as itself", input);
  }

  // The input as a request target.
  errors::Result<http::Target> target = http::ParseTarget(input);
  if (!target.ok()) return 0;
  http::Request request;
  request.method = "GET";
  request.target = std::string(input);
  request.path = target.value().path;
  request.rawQuery = target.value().rawQuery;
  Writer w;
  Routes().ServeHTTP(w, request);
  fuzz::Check(w.status == kServed || w.status == 301 || w.status == 404,
              "the router serves, redirects or answers 404", input);
  if (w.status == 301) {
    const std::string& location = w.headers["Location"];
    errors::Result<http::Target> moved = http::ParseTarget(location);
    fuzz::Check(moved.ok(), "a redirect leads to a readable target", input);
    CheckClean(moved.value().path, input);
    fuzz::Check(moved.value().rawQuery == request.rawQuery, "a redirect keeps the query", input);
  }
  return 0;
}
