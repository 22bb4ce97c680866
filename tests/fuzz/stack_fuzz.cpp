// A map's key that holds stacks, as bpftrace prints it: arbitrary bytes (a local user names the
// processes and writes the symbols that end up in it), split into the fields of three key
// shapes, each stack read into frames and the whole made into a profile.
//
// Promises checked: the parts of a split key are the key's own text, joined by commas; a stack
// that reads has no frame of address 0 without a function; the profile encodes.
#include <cstdint>

#include "fuzz_input.hpp"
#include "pkg/bpftrace/stack.hpp"
#include "pkg/pprof/profile_builder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrix;
  using bpftrace::StackKeyField;
  const std::string_view key = fuzz::Text(data, size);
  const std::vector<std::vector<StackKeyField>> shapes = {
      {StackKeyField::Stack()},
      {StackKeyField::Other(bpftrace::KeyField::kText), StackKeyField::Stack()},
      {StackKeyField::Stack(), StackKeyField::Stack(),
       StackKeyField::Other(bpftrace::KeyField::kNumber)}};
  pprof::ProfileBuilder profile({.type = "samples", .unit = "count"});
  for (const std::vector<StackKeyField>& shape : shapes) {
    std::vector<std::string_view> parts;
    if (!bpftrace::SplitStackKey(key, shape, parts)) continue;
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) joined.push_back(',');
      joined.append(parts[i]);
    }
    fuzz::Check(joined == key, "a split key's parts are its text", key);
    std::vector<bpftrace::Frame> read;  // what the profile's frames point into
    for (size_t i = 0; i < parts.size(); ++i) {
      if (!shape[i].stack) continue;
      errors::Result<bpftrace::Stack> stack = bpftrace::ParseStack(
          parts[i], i == 0 ? bpftrace::StackOf::kKernel : bpftrace::StackOf::kUser);
      if (!stack.ok()) continue;
      for (bpftrace::Frame& f : stack.value().frames) {
        fuzz::Check(f.address != 0 || !f.function.empty(), "a frame says something", key);
        read.push_back(std::move(f));
      }
    }
    std::vector<pprof::Frame> frames;
    for (const bpftrace::Frame& f : read) {
      frames.push_back({.function = f.function,
                        .address = f.address,
                        .module = f.module,
                        .buildId = f.buildId,
                        .kernel = f.kernel});
    }
    profile.AddSample(frames, 1);
  }
  fuzz::Check(profile.Encode().ok(), "the profile encodes", key);
  return 0;
}
