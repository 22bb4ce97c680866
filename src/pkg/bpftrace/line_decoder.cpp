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

// A number in its plain form, or an integer string (anything else is left to the general
// decoding).
bool Number(od::value& value, double& out) {
  od::json_type type;
  if (value.type().get(type) != SUCCESS) return false;
  std::string_view token = detail::TrimTrailingSpace(value.raw_json_token());
  if (type == od::json_type::number) return detail::DecodePlainNumber(token, out);
  if (type == od::json_type::string) return detail::DecodeIntegerString(token, out);
  return false;
}

// A bucket's members. Views, so that the keys are compared as a few bytes at once.
constexpr std::string_view kMin = "min";
constexpr std::string_view kMax = "max";
constexpr std::string_view kCount = "count";

// A key without escapes, which reads as it lies: up to the first quote.
bool Unescaped(const od::raw_json_string& key) {
  for (const char* p = key.raw(); *p != '"'; ++p) {
    if (*p == '\\') return false;
  }
  return true;
}

// The two functions below are inlined into the loop over a histogram's buckets: as calls, the
// JSON reader's position went through memory at every member, which took three times as long for
// a map of hundreds of thousands of buckets.
//
// A bucket's count or bound, read as the general decoding reads it: a number, or an integer
// string for one too large for a double; a null leaves it as it is. False for anything else.
template <typename T>
[[gnu::always_inline]] inline bool BucketValue(od::value& value, T& out, bool& present) {
  if (value.get<T>().get(out) == SUCCESS) {
    present = true;
    return true;
  }
  od::json_type type;
  if (value.type().get(type) != SUCCESS) return false;
  if (type == od::json_type::null) return true;
  present = type == od::json_type::string &&
            detail::DecodeIntegerString(detail::TrimTrailingSpace(value.raw_json_token()), out);
  return present;
}

// A bucket object as bpftrace prints it, {"min": 1024, "max": 2047, "count": 3} with any of its
// members left out or null, read with its keys compared where they lie (nothing unescaped,
// nothing copied); other members are stepped over. An escaped key, a string or a count that is
// no non-negative integer is left to the general decoding, which reads the same by the same rules.
[[gnu::always_inline]] inline bool Bucket(od::value& element, HistBucket& bucket) {
  od::object object;
  if (element.get_object().get(object) != SUCCESS) return false;
  for (auto result : object) {
    od::field field;
    if (std::move(result).get(field) != SUCCESS) return false;
    const od::raw_json_string key = field.key();
    od::value value = field.value();
    bool counted = false;
    if (key.unsafe_is_equal(kCount)) {
      if (!BucketValue(value, bucket.Count, counted)) return false;
    } else if (key.unsafe_is_equal(kMax)) {
      if (!BucketValue(value, bucket.Max, bucket.HasMax)) return false;
    } else if (key.unsafe_is_equal(kMin)) {
      if (!BucketValue(value, bucket.Min, bucket.HasMin)) return false;
    } else if (!Unescaped(key)) {
      return false;  // maybe one of the three, escaped
    }
  }
  return true;
}

// An array of bucket objects (a null element is an empty bucket), appended to `buckets`.
bool Histogram(od::value& value, std::vector<HistBucket>& buckets, VarValue& out) {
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
    if (!Bucket(element, bucket)) return false;
  }
  if (buckets.size() > kMaxIndex) return false;
  out.bucketsBegin = static_cast<uint32_t>(begin);
  out.bucketsCount = static_cast<uint32_t>(buckets.size() - begin);
  return true;
}

bool Scalar(od::value& value, VarKind kind, DecodedLine& out, VarValue& decoded) {
  if (IsStats(kind)) return false;  // rare and small: left to the general decoding
  if (IsHistogram(kind)) return Histogram(value, out.buckets, decoded);
  return Number(value, decoded.number);
}

// Whether a variable whose kind was guessed is read as guessed in a line of `type`: a "hist"
// line holds histograms, a "map" line numbers. Anything else is for the general decoding to
// settle.
bool AsGuessed(VarKind kind, std::string_view type) {
  return type == "hist" ? IsHistogram(kind) : !IsHistogram(kind) && !IsStats(kind);
}

}  // namespace

struct LineDecoder::State {
  od::parser parser;
  std::string copy;       // the line with padding, when its own buffer has too little
  size_t lastValues = 0;  // how many values the largest line before the last Trim held
  size_t maxValues = 0;   // how many values the largest line since then held

  // The values of one wanted variable, appended to out.values.
  bool Values(od::value& value, VarKind kind, const char* end, DecodedLine& out) {
    if (!IsKeyed(kind)) {
      VarValue& decoded = out.values.emplace_back();
      return Scalar(value, kind, out, decoded);
    }
    od::object map;
    if (value.get_object().get(map) != SUCCESS) return false;
    for (auto result : map) {
      od::field field;
      if (std::move(result).get(field) != SUCCESS) return false;
      VarValue& decoded = out.values.emplace_back();
      if (!FieldKey(field, end, decoded.key)) return false;
      if (!Scalar(field.value(), kind, out, decoded)) return false;
    }
    return true;
  }

  // The "data" member: every wanted variable decoded, every other one stepped over as the
  // general decoding does (which reads its JSON text).
  bool Data(od::document& doc, od::value& value, const char* end, const VarTable& table,
            DecodedLine& out) {
    const char* start = value.raw_json_token().data();
    od::object data;
    if (value.get_object().get(data) != SUCCESS) return false;
    for (auto result : data) {
      od::field field;
      if (std::move(result).get(field) != SUCCESS) return false;
      std::string_view member;
      if (field.unescaped_key().get(member) != SUCCESS) return false;
      bool terminator = false;
      const VarTable::Entry* wanted = table.Find(member, terminator);
      if (terminator) out.holdsEndScalar = true;
      if (wanted == nullptr) {
        std::string_view raw;
        if (detail::RawValue(field.value(), raw) != SUCCESS) return false;
        continue;
      }
      if (wanted->adapts && !AsGuessed(wanted->kind, out.type)) return false;
      // A member named twice counts once, with its last value: left to the general decoding.
      for (const Variable& seen : out.vars) {
        if (seen.member == member) return false;
      }
      Variable var;
      var.index = wanted->index;
      var.kind = wanted->kind;
      var.name = wanted->name;
      var.member = member;
      var.valuesBegin = out.values.size();
      if (!Values(field.value(), wanted->kind, end, out)) return false;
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

LineDecoder::Outcome LineDecoder::Decode(std::string_view line, size_t padding,
                                         const VarTable& table, DecodedLine& out) {
  out.Clear();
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
    memory::AdviseHugePages(out.values.data(), out.values.capacity() * sizeof(VarValue));
  }
  od::document doc;
  simdjson::error_code started =
      state_->parser.iterate(text, line.size(), line.size() + simdjson::SIMDJSON_PADDING).get(doc);
  // The reader checks the whole line's bytes before anything else.
  if (started == simdjson::UTF8_ERROR) return Outcome::kNotUtf8;
  if (started != SUCCESS) return Outcome::kGeneral;
  od::object root;
  if (doc.get_object().get(root) != SUCCESS) return Outcome::kGeneral;
  // "type" first, then "data": what bpftrace prints. Any other order, and a "type" or "data"
  // repeated later (the last one would count), is left to the general decoding.
  size_t index = 0;
  for (auto result : root) {
    od::field field;
    if (std::move(result).get(field) != SUCCESS) return Outcome::kGeneral;
    std::string_view key;
    if (field.unescaped_key().get(key) != SUCCESS) return Outcome::kGeneral;
    if (index == 0) {
      if (key != "type") return Outcome::kGeneral;
      if (field.value().get_string().get(out.type) != SUCCESS) return Outcome::kGeneral;
      if (out.type != "map" && out.type != "hist") return Outcome::kGeneral;
    } else if (index == 1) {
      if (key != "data") return Outcome::kGeneral;
      if (!state_->Data(doc, field.value(), end, table, out)) return Outcome::kGeneral;
    } else if (key == "type" || key == "data") {
      return Outcome::kGeneral;
    }
    ++index;
  }
  if (index < 2) return Outcome::kGeneral;
  // Nothing may follow the line's object.
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return Outcome::kGeneral;
  state_->maxValues = std::max(state_->maxValues, out.values.size());
  return Outcome::kDecoded;
}

void LineDecoder::Trim(size_t keepBytes) {
  if (state_->parser.capacity() > keepBytes) state_->parser = od::parser();
  if (state_->copy.capacity() > keepBytes) std::string().swap(state_->copy);
  // The next answer is expected to be like this one.
  state_->lastValues = state_->maxValues;
  state_->maxValues = 0;
}

}  // namespace kestrix::bpftrace
