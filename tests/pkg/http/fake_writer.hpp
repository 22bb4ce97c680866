// A ResponseWriter that keeps what a handler sends, for tests of handlers and the router.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/http/handler.hpp"

namespace kestrix::http::testing {

// Status 0 means that nothing has been sent yet. The first WriteHeader or Write fixes the status,
// and from then on header changes are ignored, so a handler that sets a field too late fails its
// test.
class FakeWriter : public ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override {
    if (status == 0) headers[std::string(name)] = std::string(value);
  }
  void DelHeader(std::string_view name) override {
    if (status == 0) headers.erase(std::string(name));
  }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  errors::Error Write(std::string_view b) override {
    if (status == 0) status = 200;
    body.append(b);
    return {};
  }

  // The name must match in case, and a missing field reads the same as an empty one.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }

  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

inline Request MakeRequest(std::string method, std::string path, std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.rawQuery = std::move(query);
  // Joined without escaping: path "/a b" with query "x" gives "/a b?x".
  r.target = r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  return r;
}

}  // namespace kestrix::http::testing
