#include "pkg/bpftrace/line_decoder.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "pkg/bpftrace/json_values.hpp"
#include "pkg/memory/huge_pages.hpp"

namespace kestrix::bpftrace {

namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

constexpr size_t kMaxIndex = std::numeric_limits<uint32_t>::max();

// The key of a field: a view into the line when it holds no escape, else unescaped by the
// reader into its own buffer. `end` bounds the line's text.
bool FieldKey(od::field& field, const char* end, std::string_view& key) {
  const char* raw = field.key().raw();
  if (raw != nullptr && raw < end) {
    // The reader has checked the string: it ends at the first quote not escaped, so with no
    // backslash before the first quote the key is that text as it is.
    const void* quote = std::memchr(raw, '"', static_cast<size_t>(end - raw));
    if (quote != nullptr) {
      size_t length = static_cast<size_t>(static_cast<const char*>(quote) - raw);
      if (std::memchr(raw, '\\', length) == nullptr) {
        key = std::string_view(raw, length);
        return true;
      }
    }
  }
  return field.unescaped_key().get(key) == SUCCESS;
}

// A number in its plain form (anything else is left to the general decoding).
bool Number(od::value& value, double& out) {
  od::json_type type;
  if (value.type().get(type) != SUCCESS || type != od::json_type::number) return false;
  return detail::DecodePlainNumber(detail::TrimTrailingSpace(value.raw_json_token()), out);
}

// An array of bucket objects (a null element is an empty bucket), appended to `buckets`.
bool Histogram(od::value& value, std::vector<HistBucket>& buckets, DecodedValue& out) {
  od::array array;
  if (value.get_array().get(array) != SUCCESS) return false;
  size_t begin = buckets.size();
  for (auto result : array) {
    od::value element;
    if (std::move(result).get(element) != SUCCESS) return false;
    od::json_type kind;
    if (element.type().get(kind) != SUCCESS) return false;
    HistBucket& bucket = buckets.emplace_back();
    if (kind == od::json_type::null) continue;
    if (kind != od::json_type::object) return false;
    if (detail::DecodeBucket(element, bucket)) return false;
  }
  if (buckets.size() > kMaxIndex) return false;
  out.bucketsBegin = static_cast<uint32_t>(begin);
  out.bucketsCount = static_cast<uint32_t>(buckets.size() - begin);
  return true;
}

bool Scalar(od::value& value, VarShape shape, DecodedLine& out, DecodedValue& decoded) {
  if (shape == VarShape::kNumber || shape == VarShape::kNumberMap) {
    return Number(value, decoded.number);
  }
  return Histogram(value, out.buckets, decoded);
}

}  // namespace

struct LineDecoder::State {
  od::parser parser;
  std::string copy;       // the line with padding, when its own buffer has too little
  size_t lastValues = 0;  // how many values the largest line before the last Trim held
  size_t maxValues = 0;   // how many values the largest line since then held

  // The values of one wanted variable, appended to out.values.
  bool Variable(od::value& value, VarShape shape, const char* end, DecodedLine& out) {
    if (shape == VarShape::kNumber || shape == VarShape::kHistogram) {
      DecodedValue& decoded = out.values.emplace_back();
      return Scalar(value, shape, out, decoded);
    }
    od::object map;
    if (value.get_object().get(map) != SUCCESS) return false;
    for (auto result : map) {
      od::field field;
      if (std::move(result).get(field) != SUCCESS) return false;
      DecodedValue& decoded = out.values.emplace_back();
      if (!FieldKey(field, end, decoded.key)) return false;
      if (!Scalar(field.value(), shape, out, decoded)) return false;
    }
    return true;
  }

  // The "data" member: every wanted variable decoded, every other one stepped over as the
  // general decoding does (which reads its JSON text).
  bool Data(od::document& doc, od::value& value, const char* end, const VarSelector& select,
            DecodedLine& out) {
    const char* start = value.raw_json_token().data();
    od::object data;
    if (value.get_object().get(data) != SUCCESS) return false;
    for (auto result : data) {
      od::field field;
      if (std::move(result).get(field) != SUCCESS) return false;
      std::string_view member;
      if (field.unescaped_key().get(member) != SUCCESS) return false;
      const void* tag = nullptr;
      VarShape shape = member.empty() ? VarShape::kSkip : select(member, tag);
      if (shape == VarShape::kSkip) {
        std::string_view raw;
        if (detail::RawValue(field.value(), raw) != SUCCESS) return false;
        continue;
      }
      // A member named twice counts once, with its last value: left to the general decoding.
      for (const DecodedVar& seen : out.vars) {
        if (seen.member == member) return false;
      }
      DecodedVar var{member, shape, tag, out.values.size(), 0};
      if (!Variable(field.value(), shape, end, out)) return false;
      var.valuesEnd = out.values.size();
      out.vars.push_back(var);
    }
    // The general decoding keeps the object's text up to the next token.
    const char* next = nullptr;
    if (doc.current_location().get(next) != SUCCESS || next < start) return false;
    out.data = std::string_view(start, static_cast<size_t>(next - start));
    return true;
  }
};

LineDecoder::LineDecoder() : state_(std::make_unique<State>()) {}
LineDecoder::~LineDecoder() = default;

bool LineDecoder::Decode(std::string_view line, size_t padding, const VarSelector& select,
                         DecodedLine& out) {
  out.type = {};
  out.data = {};
  out.vars.clear();
  out.values.clear();
  out.buckets.clear();

  const char* text = line.data();
  if (padding < simdjson::SIMDJSON_PADDING) {
    state_->copy.assign(line);
    state_->copy.append(simdjson::SIMDJSON_PADDING, '\0');
    text = state_->copy.data();
  }
  const char* end = text + line.size();
  // A line as large as a recent one gets its room at once, rather than by doubling.
  if (out.values.capacity() < state_->lastValues) {
    out.values.reserve(state_->lastValues);
    memory::AdviseHugePages(out.values.data(), out.values.capacity() * sizeof(DecodedValue));
  }
  od::document doc;
  if (state_->parser.iterate(text, line.size(), line.size() + simdjson::SIMDJSON_PADDING)
          .get(doc) != SUCCESS) {
    return false;
  }
  od::object root;
  if (doc.get_object().get(root) != SUCCESS) return false;
  // "type" first, then "data": what bpftrace prints. Any other order, and a "type" or "data"
  // repeated later (the last one would count), is left to the general decoding.
  size_t index = 0;
  for (auto result : root) {
    od::field field;
    if (std::move(result).get(field) != SUCCESS) return false;
    std::string_view key;
    if (field.unescaped_key().get(key) != SUCCESS) return false;
    if (index == 0) {
      if (key != "type") return false;
      if (field.value().get_string().get(out.type) != SUCCESS) return false;
      if (out.type != "map" && out.type != "hist") return false;
    } else if (index == 1) {
      if (key != "data") return false;
      if (!state_->Data(doc, field.value(), end, select, out)) return false;
    } else if (key == "type" || key == "data") {
      return false;
    }
    ++index;
  }
  if (index < 2) return false;
  // Nothing may follow the line's object.
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return false;
  state_->maxValues = std::max(state_->maxValues, out.values.size());
  return true;
}

void LineDecoder::Trim(size_t keepBytes) {
  if (state_->parser.capacity() > keepBytes) state_->parser = od::parser();
  if (state_->copy.capacity() > keepBytes) std::string().swap(state_->copy);
  // The next answer is expected to be like this one.
  state_->lastValues = state_->maxValues;
  state_->maxValues = 0;
}

}  // namespace kestrix::bpftrace
