// Test doubles for the metrics library: a collector that runs a function, and a response
// writer that records what a handler sends.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "pkg/http/handler.hpp"
#include "pkg/prom/collector.hpp"

namespace kestrix::prom::testing {

// Emits whatever its function emits; describes nothing.
class FuncCollector : public Collector {
 public:
  explicit FuncCollector(std::function<void(Sink&)> collect) : collect_(std::move(collect)) {}
  void Describe(const DescSink&) const override {}
  void Collect(Sink& sink) override { collect_(sink); }

 private:
  std::function<void(Sink&)> collect_;
};

class RecordingWriter : public http::ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override {
    if (!status) headers[std::string(name)] = std::string(value);
  }
  void DelHeader(std::string_view name) override {
    if (!status) headers.erase(std::string(name));
  }
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  errors::Error Write(std::string_view bytes) override {
    if (!status) status = 200;
    ++writes;
    body.append(bytes);
    return {};
  }

  std::optional<std::string> Header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }

  std::optional<int> status;
  std::map<std::string, std::string> headers;
  std::string body;
  int writes = 0;
};

}  // namespace kestrix::prom::testing
