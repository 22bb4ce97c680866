/*
 * Builds one profile protobuf in memory and encodes it as gzip. AddSample passes each frame it
 * keeps to Location, which resolves the mapping and function first, and these in turn resolve
 * their texts through String, so an entry exists before anything refers to it. The lookup maps
 * beside the message remember the index or id given to each text, function, mapping and location,
 * so repeated stacks add only references. Encode reads the message without changing it, so samples
 * may still be added afterwards.
 */
#include "pkg/pprof/profile_builder.hpp"

#include <libdeflate.h>

#include <limits>

#include "pprof/proto/profile.pb.h"

namespace kestrix::pprof {
namespace {

// What perf calls the kernel's own image; profile viewers know kernel frames by it.
constexpr std::string_view kKernelMapping = "[kernel.kallsyms]";
// The level of zlib's default: about what a scrape's other replies cost.
constexpr int kGzipLevel = 6;

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

ProfileBuilder::ProfileBuilder(ValueType sampleType)
    : profile_(std::make_unique<perftools::profiles::Profile>()) {
  String("");  // the string table's first entry is always the empty text
  perftools::profiles::ValueType* type = profile_->add_sample_type();
  type->set_type(String(sampleType.type));
  type->set_unit(String(sampleType.unit));
}

// Defined here because the header only forward-declares Profile, and the unique_ptr needs the
// complete type to delete it.
ProfileBuilder::~ProfileBuilder() = default;

int64_t ProfileBuilder::String(std::string_view text) {
  if (auto it = strings_.find(text); it != strings_.end()) return it->second;
  // The size before the append is the new entry's index: after the constructor's empty text,
  // "samples" gets 1 and "count" gets 2.
  auto index = static_cast<int64_t>(profile_->string_table_size());
  profile_->add_string_table(std::string(text));
  strings_.emplace(std::string(text), index);
  return index;
}

uint64_t ProfileBuilder::Mapping(const Frame& frame) {
  int64_t file = String(frame.kernel ? kKernelMapping : frame.module);
  // Index 0 is the empty text, so kernel frames share one key whatever module or build ID they
  // carry.
  int64_t buildId = frame.kernel ? 0 : String(frame.buildId);
  auto [it, added] = mappings_.try_emplace({frame.kernel, file, buildId}, 0);
  if (added) {
    perftools::profiles::Mapping* mapping = profile_->add_mapping();
    // Taken after the append, so ids start at 1 and 0 stays free to mean none; the first mapping
    // has id 1 at position 0.
    it->second = static_cast<uint64_t>(profile_->mapping_size());
    mapping->set_id(it->second);
    mapping->set_filename(file);
    mapping->set_build_id(buildId);
  }
  return it->second;
}

uint64_t ProfileBuilder::Function(std::string_view name) {
  int64_t index = String(name);
  auto [it, added] = functions_.try_emplace(index, 0);
  if (added) {
    perftools::profiles::Function* function = profile_->add_function();
    it->second = static_cast<uint64_t>(profile_->function_size());
    function->set_id(it->second);
    function->set_name(index);
    function->set_system_name(index);
  }
  return it->second;
}

uint64_t ProfileBuilder::Location(const Frame& frame) {
  uint64_t mapping = Mapping(frame);
  uint64_t function = frame.function.empty() ? 0 : Function(frame.function);
  // A function id of 0 marks an address without a name, so the same address with and without a
  // function makes two locations.
  auto [it, added] = locations_.try_emplace({mapping, frame.address, function}, 0);
  if (added) {
    perftools::profiles::Location* location = profile_->add_location();
    it->second = static_cast<uint64_t>(profile_->location_size());
    location->set_id(it->second);
    location->set_mapping_id(mapping);
    location->set_address(frame.address);
    if (function != 0) {
      location->add_line()->set_function_id(function);
      // Mapping ids are their places in the list, from 1.
      profile_->mutable_mapping(static_cast<int>(mapping - 1))->set_has_functions(true);
    }
  }
  return it->second;
}

void ProfileBuilder::AddSample(std::span<const Frame> frames, int64_t value,
                               std::span<const Label> labels) {
  perftools::profiles::Sample* sample = profile_->add_sample();
  for (const Frame& frame : frames) {
    if (frame.function.empty() && frame.address == 0) continue;
    sample->add_location_id(Location(frame));
  }
  sample->add_value(value);
  for (const Label& label : labels) {
    perftools::profiles::Label* out = sample->add_label();
    out->set_key(String(label.key));
    if (label.numeric) {
      out->set_num(label.number);
      if (!label.unit.empty()) out->set_num_unit(String(label.unit));
    } else {
      out->set_str(String(label.text));
    }
  }
}

void ProfileBuilder::SetTime(int64_t timeNanos, int64_t durationNanos) {
  profile_->set_time_nanos(timeNanos);
  profile_->set_duration_nanos(durationNanos);
}

errors::Result<std::string> ProfileBuilder::Encode() const {
  std::string plain;
  // The size is checked first because protobuf's serializer works with int sizes; 2147483647 bytes
  // is the most it accepts.
  if (profile_->ByteSizeLong() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !profile_->SerializeToString(&plain)) {
    return errors::Errorf("the profile cannot be serialized: {} bytes", profile_->ByteSizeLong());
  }
  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
      libdeflate_alloc_compressor(kGzipLevel));
  if (!compressor) return errors::Error("the profile cannot be compressed: out of memory");
  // The bound is the worst case for this input size, so the compressed output fits; the resize
  // below then cuts the string to the bytes written.
  std::string out(libdeflate_gzip_compress_bound(compressor.get(), plain.size()), '\0');
  size_t size = libdeflate_gzip_compress(compressor.get(), plain.data(), plain.size(), out.data(),
                                         out.size());
  out.resize(size);
  return out;
}

}  // namespace kestrix::pprof
