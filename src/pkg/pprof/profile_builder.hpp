// A pprof profile built sample by sample, and encoded as the gzip-compressed profile.proto that
// `go tool pprof`, Grafana Pyroscope and Parca read. Each sample is a stack (its frames, the
// innermost first) with a value and labels; the builder writes each text once in the profile's
// string table, and each function, location and mapping once however many samples hold it.
// Kernel frames and user frames lie in mappings of their own: the kernel's one mapping is named
// "[kernel.kallsyms]", as perf names it, and user frames get a mapping per module (file and
// build ID; the frames whose module is not known share one with no name).
//
//   pprof::ProfileBuilder profile({.type = "samples", .unit = "count"});
//   const pprof::Frame frames[] = {{.function = "do_syscall_64", .kernel = true},
//                                  {.function = "main", .module = "/usr/bin/dd"}};
//   const pprof::Label labels[] = {pprof::Label::Text("comm", "dd"),
//                                  pprof::Label::Number("pid", 4242)};
//   profile.AddSample(frames, 2003, labels);
//   profile.SetTime(startNanos, durationNanos);
//   errors::Result<std::string> body = profile.Encode();  // gzip of the profile
//
// Not safe to use from several threads at once; one builder makes one profile.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "pkg/errors/error.hpp"

namespace perftools::profiles {
class Profile;
}

namespace kestrix::pprof {

// What a sample's value counts: its kind and its unit ("samples" and "count").
struct ValueType {
  std::string_view type = {};
  std::string_view unit = {};
};

// One frame of a stack. The builder copies what it keeps: the texts need only live for the call.
struct Frame {
  std::string_view function = {};  // empty where only the address is known
  uint64_t address = 0;            // 0 where not known
  std::string_view module = {};    // a user frame's file; empty where not known
  std::string_view buildId = {};   // a user frame's module's build ID, where known
  bool kernel = false;             // the kernel's code: its module and build ID are not looked at
};

// A label of a sample: a text (`comm`) or a number with an optional unit (`pid`).
struct Label {
  static Label Text(std::string_view key, std::string_view value) { return {key, value}; }
  static Label Number(std::string_view key, int64_t value, std::string_view unit = {}) {
    return {key, {}, value, unit, true};
  }
  std::string_view key = {};
  std::string_view text = {};
  int64_t number = 0;
  std::string_view unit = {};
  bool numeric = false;
};

class ProfileBuilder {
 public:
  explicit ProfileBuilder(ValueType sampleType);
  ~ProfileBuilder();
  ProfileBuilder(const ProfileBuilder&) = delete;
  ProfileBuilder& operator=(const ProfileBuilder&) = delete;

  // Adds a sample of `frames` (the innermost first) counted `value` times. A frame with neither
  // a function nor an address says nothing and is left out.
  void AddSample(std::span<const Frame> frames, int64_t value, std::span<const Label> labels = {});

  // When the profile's samples began to be counted (nanoseconds since the epoch) and for how
  // long they were.
  void SetTime(int64_t timeNanos, int64_t durationNanos);

  // The profile, serialized and compressed with gzip. Fails where it cannot be serialized (over
  // protobuf's 2 GiB) or the compressor cannot be had.
  errors::Result<std::string> Encode() const;

 private:
  int64_t String(std::string_view text);
  uint64_t Mapping(const Frame& frame);
  uint64_t Function(std::string_view name);
  uint64_t Location(const Frame& frame);

  // Hashes a std::string as a std::string_view, so that a lookup by view makes no copy.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  std::unique_ptr<perftools::profiles::Profile> profile_;
  std::unordered_map<std::string, int64_t, TextHash, std::equal_to<>> strings_;
  std::unordered_map<int64_t, uint64_t> functions_;                  // by name's string
  std::map<std::tuple<bool, int64_t, int64_t>, uint64_t> mappings_;  // kernel, file, build ID
  std::map<std::tuple<uint64_t, uint64_t, uint64_t>, uint64_t> locations_;  // mapping,
                                                                            // address, function
};

}  // namespace kestrix::pprof
