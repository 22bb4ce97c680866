/*
 * Reads the JSON text of bpftrace's lines, and of the values inside them, with simdjson's
 * On-Demand parser, which goes through a document once, forwards, and decodes a value only when
 * asked. A reader has State copy its text into a padded buffer, check the kind of the root and
 * settle null, then walks the members or elements and, for objects and arrays, checks that nothing
 * follows the root. The parser and the buffer serve one document at a time, so starting the next
 * one ends the views taken from the last. Results that must outlive that are copied into the
 * caller's record, while DecodeMembers hands out the views themselves.
 */
#include "pkg/bpftrace/json_decoder.hpp"

#include <simdjson.h>

#include <deque>

#include "pkg/bpftrace/json_values.hpp"

namespace kestrix::bpftrace {
namespace {

namespace od = simdjson::ondemand;
using detail::DecodeBucket;
using detail::DecodeIntegerString;
using detail::DecodePlainNumber;
using detail::ForEachField;
using detail::RawValue;
using detail::TrimSpace;
using detail::TrimTrailingSpace;
using simdjson::error_code;

// The phrases carry their article because they go straight into messages such as "expected a
// string, found an array".
std::string_view KindName(od::json_type type) {
  switch (type) {
    case od::json_type::array:
      return "an array";
    case od::json_type::object:
      return "an object";
    case od::json_type::number:
      return "a number";
    case od::json_type::string:
      return "a string";
    case od::json_type::boolean:
      return "a boolean";
    case od::json_type::null:
      return "null";
  }
  return "an unknown value";
}

errors::Error JsonError(error_code code) { return errors::Error(simdjson::error_message(code)); }

// simdjson reports OUT_OF_BOUNDS for the current location once no token is left, so here that
// error is the good answer.
bool AtEnd(od::document& doc) { return doc.current_location().error() == simdjson::OUT_OF_BOUNDS; }

// Checks the end of a document whose root value has been consumed.
errors::Error CheckEnd(od::document& doc) {
  // On-Demand stops after the root's closing bracket and does not look further by itself. Without
  // this check, a line such as {"type":"map"} {} would pass as one object.
  if (AtEnd(doc)) return {};
  return JsonError(simdjson::TRAILING_CONTENT);
}

// Iterates the members of the root object of `doc`, calling fn(key, value) -> errors::Error.
template <typename Fn>
errors::Error ForEachMember(od::document& doc, Fn&& fn) {
  od::object object;
  if (error_code e = doc.get_object().get(object)) return JsonError(e);
  // An error from fn or from the walk is returned before the end is checked, since the position in
  // the document means nothing after it. Whatever fn stored for earlier members stays stored.
  if (errors::Error err = ForEachField(object, fn)) return err;
  return CheckEnd(doc);
}

}  // namespace

struct JsonDecoder::State {
  od::parser parser;
  std::string input;  // a copy of the input with the padding the parser reads past its end
  // Keys repaired by DecodeMembers: a deque, so that the views into its strings stay put.
  std::deque<std::string> repairedKeys;

  // Starts a document over a padded copy of `json`.
  error_code Load(std::string_view json, od::document& doc) {
    // The room is reserved before the copy because assign() then stays within it: the text and the
    // padding fit one allocation, and iterate() is told the whole capacity. The buffer keeps its
    // size between calls, so a shorter line costs no allocation.
    if (input.capacity() < json.size() + simdjson::SIMDJSON_PADDING) {
      input.reserve(json.size() + simdjson::SIMDJSON_PADDING);
    }
    // Overwrites the bytes that raw views of the previous document point into, such as the values
    // DecodeMembers gave out.
    input.assign(json);
    return parser.iterate(input.data(), input.size(), input.capacity()).get(doc);
  }

  // Starts a document whose root must be of kind `want`, described by `what` in the error
  // ("expected <what>, found <kind>"). A document that is exactly null sets `isNull` instead:
  // every reader takes it as nothing to decode.
  errors::Error Start(std::string_view json, od::document& doc, od::json_type want,
                      std::string_view what, bool& isNull) {
    isNull = false;
    if (error_code e = Load(json, doc)) return JsonError(e);
    od::json_type type;
    if (error_code e = doc.type().get(type)) return JsonError(e);
    if (type == od::json_type::null) {
      // type() judges by the first character alone, so a text like "nope" also arrives here as
      // null. is_null() compares the whole word, and anything else becomes an atom error.
      bool null = false;
      if (error_code e = doc.is_null().get(null)) return JsonError(e);
      if (!null) return JsonError(simdjson::N_ATOM_ERROR);
      isNull = true;
      return {};
    }
    if (type != want) return errors::Errorf("expected {}, found {}", what, KindName(type));
    return {};
  }
};

JsonDecoder::JsonDecoder() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
JsonDecoder::~JsonDecoder() = default;

errors::Error JsonDecoder::DecodeOutput(std::string_view line, Output& out) {
  od::document doc;
  bool isNull;
  if (errors::Error err =
          state_->Start(line, doc, od::json_type::object, "a JSON object", isNull)) {
    return err;
  }
  if (isNull) return {};
  // Nothing is stored until the whole line has been read, so a line that fails leaves `out`
  // as it was. The last of repeated members wins.
  std::string_view newType, newData;
  // The flags tell an absent or null "type" from an empty one: {"type": ""} clears out.Type, while
  // {} leaves the previous line's value in place.
  bool hasType = false, hasData = false;
  errors::Error err = ForEachMember(doc, [&](std::string_view key, od::value& value) {
    if (key == "type") {
      od::json_type kind;
      if (error_code e = value.type().get(kind)) return JsonError(e);
      if (kind == od::json_type::null) return errors::Error();
      if (kind != od::json_type::string) {
        return errors::Errorf("\"type\" must be a string, found {}", KindName(kind));
      }
      // The unescaped text lies in the parser's own buffer and stays there while this document is
      // read, so it can wait for the copy after the loop.
      if (error_code e = value.get_string().get(newType)) return JsonError(e);
      hasType = true;
    } else if (key == "data") {
      // A null "data" is kept as its text, like any other value: its readers decode it.
      if (error_code e = RawValue(value, newData)) return JsonError(e);
      hasData = true;
    }
    return errors::Error();
  });
  if (err) return err;
  if (hasType) out.Type.assign(newType);
  if (hasData) out.Data.assign(newData);
  return {};
}

// The count is stored as soon as it is met, so an error later in the text can leave `out` changed.
// HandshakeLine therefore decodes into a local record and copies the count only on success.
errors::Error JsonDecoder::DecodeAttachedProbes(std::string_view data, AttachedProbesData& out) {
  od::document doc;
  bool isNull;
  if (errors::Error err = state_->Start(data, doc, od::json_type::object,
                                        "the probe report as a JSON object", isNull)) {
    return err;
  }
  if (isNull) return {};
  return ForEachMember(doc, [&](std::string_view key, od::value& value) {
    if (key != "probes") return errors::Error();
    od::json_type kind;
    if (error_code e = value.type().get(kind)) return JsonError(e);
    if (kind == od::json_type::null) return errors::Error();
    // get_int64() refuses fractions and quoted numbers, and leaves out.Probes alone when it does.
    // The message then quotes the token as it was written.
    if (value.get_int64().get(out.Probes) != simdjson::SUCCESS) {
      return errors::Errorf("\"probes\" {} is not a 64-bit integer",
                            TrimTrailingSpace(value.raw_json_token()));
    }
    return errors::Error();
  });
}

errors::Error JsonDecoder::DecodeLostEvents(std::string_view data, LostEventsData& out) {
  od::document doc;
  bool isNull;
  if (errors::Error err = state_->Start(data, doc, od::json_type::object,
                                        "the lost events report as a JSON object", isNull)) {
    return err;
  }
  if (isNull) return {};
  return ForEachMember(doc, [&](std::string_view key, od::value& value) {
    if (key != "events") return errors::Error();
    od::json_type kind;
    if (error_code e = value.type().get(kind)) return JsonError(e);
    if (kind == od::json_type::null) return errors::Error();
    // Taken before the value is converted, while the iterator still stands on it. For a string the
    // token includes its quotes.
    std::string_view token = TrimTrailingSpace(value.raw_json_token());
    if (kind == od::json_type::string) {
      if (DecodeIntegerString(token, out.Events)) return errors::Error();
    } else if (value.get_uint64().get(out.Events) == simdjson::SUCCESS) {
      return errors::Error();
    }
    // Reached by a string that spells no integer, by a negative or fractional number, and by other
    // kinds such as an array.
    return errors::Errorf("\"events\" {} is not a non-negative integer", token);
  });
}

// On failure `out` keeps the buckets read so far, the failing one last, so its content counts only
// when no error is returned.
errors::Error JsonDecoder::DecodeHistBuckets(std::string_view json, std::vector<HistBucket>& out) {
  out.clear();
  od::document doc;
  bool isNull;
  if (errors::Error err =
          state_->Start(json, doc, od::json_type::array, "an array of buckets", isNull)) {
    return err;
  }
  if (isNull) return {};
  od::array array;
  if (error_code e = doc.get_array().get(array)) return JsonError(e);
  for (auto result : array) {
    od::value element;
    if (error_code e = std::move(result).get(element)) return JsonError(e);
    od::json_type kind;
    if (error_code e = element.type().get(kind)) return JsonError(e);
    // Added before its kind is known, so that a null element still takes its place in the order
    // and the message can number the bucket from the size: for [{}, 5] it says that bucket 1 is a
    // number.
    HistBucket& bucket = out.emplace_back();
    if (kind == od::json_type::null) continue;  // a null bucket is an empty one
    if (kind != od::json_type::object) {
      return errors::Errorf("bucket {} is {}, not an object", out.size() - 1, KindName(kind));
    }
    if (errors::Error err = DecodeBucket(element, bucket)) return err;
  }
  return CheckEnd(doc);
}

// Two direct readings of the text come first. A document is started only when both refuse it,
// which leaves null, unusual spellings and the wording of errors to the parser.
errors::Error JsonDecoder::DecodeNumber(std::string_view json, double& out) {
  if (DecodePlainNumber(json, out)) return {};
  if (DecodeIntegerString(TrimSpace(json), out)) return {};
  od::document doc;
  bool isNull;
  if (errors::Error err = state_->Start(json, doc, od::json_type::number, "a number", isNull)) {
    return err;
  }
  if (isNull) return {};
  double value = 0;
  if (error_code e = doc.get_double().get(value)) {
    if (e == simdjson::NUMBER_ERROR) {
      return errors::Errorf("number {} is malformed or out of range", TrimTrailingSpace(json));
    }
    return JsonError(e);
  }
  out = value;
  return {};
}

// Both results are zeroed before anything can fail, so values of an earlier variable never remain.
// An error in one member can still leave the other one set.
errors::Error JsonDecoder::DecodeStats(std::string_view json, uint64_t& count, double& total) {
  count = 0;
  total = 0;
  od::document doc;
  bool isNull;
  if (errors::Error err =
          state_->Start(json, doc, od::json_type::object, "stats as a JSON object", isNull)) {
    return err;
  }
  if (isNull) return {};
  return ForEachMember(doc, [&](std::string_view key, od::value& value) {
    if (key != "count" && key != "total") return errors::Error();
    od::json_type kind;
    if (error_code e = value.type().get(kind)) return JsonError(e);
    if (kind == od::json_type::null) return errors::Error();
    std::string_view token = TrimTrailingSpace(value.raw_json_token());
    // {"count": 3, "average": 4, "total": "12"} gives count 3 and total 12. A count of 1.5 or -1
    // is refused, while a total may be either.
    if (key == "count") {
      if (kind == od::json_type::string ? DecodeIntegerString(token, count)
                                        : value.get_uint64().get(count) == simdjson::SUCCESS) {
        return errors::Error();
      }
      return errors::Errorf("\"count\" {} is not a non-negative integer", token);
    }
    if (kind == od::json_type::string ? DecodeIntegerString(token, total)
                                      : value.get_double().get(total) == simdjson::SUCCESS) {
      return errors::Error();
    }
    return errors::Errorf("\"total\" {} is not a number", token);
  });
}

errors::Error JsonDecoder::DecodeTimeSeries(std::string_view json, double& out, bool& complete) {
  complete = false;
  od::document doc;
  bool isNull;
  if (errors::Error err = state_->Start(json, doc, od::json_type::array, "a time series", isNull)) {
    return err;
  }
  if (isNull) return {};
  od::array array;
  if (error_code e = doc.get_array().get(array)) return JsonError(e);
  // The last two intervals' values: the last one is still being filled.
  double values[2] = {0, 0};
  size_t intervals = 0;
  for (auto result : array) {
    od::value element;
    if (error_code e = std::move(result).get(element)) return JsonError(e);
    od::object interval;
    if (error_code e = element.get_object().get(interval)) return JsonError(e);
    // Starts at 0 for each interval, so one without a "value" member counts as 0 and does not
    // repeat its neighbour's value.
    double value = 0;
    if (errors::Error err = ForEachField(interval, [&](std::string_view key, od::value& v) {
          if (key != "value") return errors::Error();
          std::string_view token = TrimTrailingSpace(v.raw_json_token());
          if (DecodePlainNumber(token, value) || DecodeIntegerString(token, value)) {
            return errors::Error();
          }
          if (v.get_double().get(value) == simdjson::SUCCESS) return errors::Error();
          return errors::Errorf("interval value {} is not a number", token);
        })) {
      return err;
    }
    // Shifts the pair along: the values 5, 7, 2 end as {7, 2}, and 7 is the answer. After a single
    // interval the first slot still holds its initial 0, which is why the intervals are counted
    // too.
    values[0] = values[1];
    values[1] = value;
    ++intervals;
  }
  // Checked before `out` is written, so a series that fails leaves `out` as it was and `complete`
  // false.
  if (errors::Error err = CheckEnd(doc)) return err;
  if (intervals >= 2) {
    out = values[0];
    complete = true;
  }
  return {};
}

errors::Error JsonDecoder::DecodeScriptMessage(std::string_view line, ScriptMessage& out) {
  od::document doc;
  bool isNull;
  if (errors::Error err =
          state_->Start(line, doc, od::json_type::object, "a JSON object", isNull)) {
    return err;
  }
  if (isNull) return {};
  return ForEachMember(doc, [&](std::string_view key, od::value& value) {
    if (key == "msg") {
      std::string_view text;
      // A "msg" that is not a readable string is passed over without an error, and so is a "line"
      // that is not an integer: the rest of the message is still worth having.
      if (value.get_string().get(text) == simdjson::SUCCESS) out.Msg.assign(text);
    } else if (key == "line") {
      int64_t number = 0;
      if (value.get_int64().get(number) == simdjson::SUCCESS) out.Line = number;
    } else {
      std::string_view raw;
      // The text is not used, but reading it moves past the value, and an error met there fails
      // the line.
      if (error_code e = RawValue(value, raw)) return JsonError(e);
    }
    return errors::Error();
  });
}

errors::Error JsonDecoder::DecodeString(std::string_view json, std::string& out) {
  od::document doc;
  bool isNull;
  if (errors::Error err = state_->Start(json, doc, od::json_type::string, "a string", isNull)) {
    return err;
  }
  // The other readers take null as nothing to decode. Here it is an error, so success means that
  // `out` holds a string from this text.
  if (isNull) return errors::Errorf("expected a string, found null");
  std::string_view text;
  if (error_code e = doc.get_string().get(text)) return JsonError(e);
  if (errors::Error err = CheckEnd(doc)) return err;
  out.assign(text);
  return {};
}

errors::Error JsonDecoder::DecodeMembers(std::string_view json, std::vector<JsonMember>& out,
                                         size_t* repairedKeys) {
  out.clear();
  // Ends the repaired names given out by the previous call, along with that call's other views.
  state_->repairedKeys.clear();
  if (repairedKeys != nullptr) *repairedKeys = 0;
  od::document doc;
  bool isNull;
  if (errors::Error err =
          state_->Start(json, doc, od::json_type::object, "a JSON object", isNull)) {
    return err;
  }
  if (isNull) return {};
  od::object object;
  if (error_code e = doc.get_object().get(object)) return JsonError(e);
  // The end of the text itself within the padded copy, so that repairing a key stops there and
  // does not run on into the padding.
  const char* end = state_->input.data() + json.size();
  for (auto result : object) {
    od::field field;
    if (error_code e = std::move(result).get(field)) return JsonError(e);
    // Fetched first because unescaped_key() uses up the field's key. It points just after the
    // opening quote, into the copied input.
    const char* rawKey = field.key().raw();
    std::string_view key;
    bool readable = field.unescaped_key().get(key) == simdjson::SUCCESS;
    if (!readable) {
      // The reader refuses the key's escapes; the member is kept when they only spell
      // something that is not valid UTF-8, and dropped when they cannot be read at all.
      std::string& repaired = state_->repairedKeys.emplace_back();
      readable = detail::UnescapeRepairing(rawKey, end, repaired);
      key = repaired;
      // Counted whether or not the repair worked, so the number covers the dropped members as
      // well.
      if (repairedKeys != nullptr) ++*repairedKeys;
    }
    std::string_view raw;
    // The value is read even when its key is lost, which takes the walk on to the next member.
    // Repeated names are not merged: each gives its own entry.
    if (error_code e = RawValue(field.value(), raw)) return JsonError(e);
    if (readable) out.push_back({key, raw});
  }
  return CheckEnd(doc);
}

// Ends all views given out before. The input's capacity includes the padding, so a text slightly
// shorter than `keepBytes` may already release it.
void JsonDecoder::Trim(size_t keepBytes) {
  if (state_->parser.capacity() > keepBytes) state_->parser = od::parser();
  // Swapping with a new string frees the memory, where clear() would keep the capacity.
  if (state_->input.capacity() > keepBytes) std::string().swap(state_->input);
}

}  // namespace kestrix::bpftrace
