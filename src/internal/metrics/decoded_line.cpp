// The fast path of a collection: a "map" or "hist" line decoded in one pass, only for the
// defined variables, and its samples emitted from the decoded values. Lines the one-pass
// decoder leaves alone take the general road in readAnswer, which keeps every message and
// quirk of the protocol's handling in one place.
#include <algorithm>

#include "internal/metrics/bpftrace.hpp"

namespace kestrix::metrics {

namespace {

// Reading buffers grown for an answer beyond this are given back after the collection; the
// same bound as the line reader's.
constexpr size_t kKeepBufferBytes = size_t{16} * 1024 * 1024;

template <typename T>
void ShrinkAbove(std::vector<T>& v, size_t bytes) {
  if (v.capacity() * sizeof(T) > bytes) std::vector<T>().swap(v);
}

}  // namespace

bool Kestrix::exportDecodedLine(Collection& c, const bpftrace::LineRead& read,
                                bpftrace::Output& out, std::string_view& data, int64_t& remaining) {
  bool general = false;  // a definition the fast path does not export
  auto select = [this, &general](std::string_view member, const void*& tag) {
    auto it = vars_->find(member.substr(1));  // drop bpftrace's one-byte prefix
    if (it == vars_->end()) return bpftrace::VarShape::kSkip;
    tag = &*it;
    const VarDef& def = it->second;
    if (def.VarType == kVarNumber) {
      return def.IsMap ? bpftrace::VarShape::kNumberMap : bpftrace::VarShape::kNumber;
    }
    if (def.VarType == kVarHistogram) {
      return def.IsMap ? bpftrace::VarShape::kHistogramMap : bpftrace::VarShape::kHistogram;
    }
    general = true;
    return bpftrace::VarShape::kSkip;
  };
  if (!fastDecoder_.Decode(read.line, read.padding, select, decoded_) || general) return false;

  for (const bpftrace::DecodedVar& var : decoded_.vars) {
    const auto& [name, def] = *static_cast<const VarDefs::value_type*>(var.tag);
    for (size_t i = var.valuesBegin; i < var.valuesEnd; ++i) {
      const bpftrace::DecodedValue& value = decoded_.values[i];
      std::span<const std::string_view> labels;
      if (def.IsMap) labels = {&value.key, 1};  // the sink copies it
      if (def.VarType == kVarNumber) {
        emitNumber(c, name, def, value.number, labels);
      } else {
        emitHist(c, name, def,
                 std::span<const bpftrace::HistBucket>(decoded_.buckets.data() + value.bucketsBegin,
                                                       value.bucketsCount),
                 labels);
      }
    }
    if (std::find(c.seen.begin(), c.seen.end(), &def) == c.seen.end()) c.seen.push_back(&def);
  }
  remaining -= static_cast<int64_t>(decoded_.vars.size());
  out.Type.assign(decoded_.type);
  data = decoded_.data;
  return true;
}

void Kestrix::trimBuffers() {
  fastDecoder_.Trim(kKeepBufferBytes);
  ShrinkAbove(decoded_.values, kKeepBufferBytes);
  ShrinkAbove(decoded_.buckets, kKeepBufferBytes);
}

}  // namespace kestrix::metrics
