#include "pkg/bpftrace/answer_decoder.hpp"

#include <simdjson.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/bpftrace/json_decoder.hpp"
#include "pkg/bpftrace/json_values.hpp"
#include "pkg/bpftrace/line_decoder.hpp"
#include "pkg/bpftrace/var_table.hpp"
#include "pkg/logger/plain.hpp"
#include "pkg/utf8/repair.hpp"

namespace kestrix::bpftrace {

namespace {

namespace od = simdjson::ondemand;

constexpr std::string_view kLostEventsType = "lost_events";

// The types of the lines that carry variables.
bool VariablesType(std::string_view type) {
  return type == "map" || type == "hist" || type == "stats" || type == "tseries";
}

// The types of the lines in which the script reports its own errors and warnings.
bool ScriptMessageType(std::string_view type) {
  return type == "errorf" || type == "warnf" || type == "runtime_error" || type == "helper_error";
}

// What a JSON value is, in words, by its first character: the form of a value that a variable
// whose kind was guessed cannot be served in.
std::string_view FormOf(std::string_view raw) {
  raw = detail::TrimSpace(raw);
  if (raw.empty()) return "nothing";
  switch (raw.front()) {
    case '"':
      return "text";
    case '{':
      return "a record";
    case '[':
      return "a tuple";
    case 't':
    case 'f':
      return "a boolean";
    default:
      return "an unknown value";
  }
}

// The first character of a JSON value.
char Leading(std::string_view raw) {
  raw = detail::TrimSpace(raw);
  return raw.empty() ? '\0' : raw.front();
}

// How a variable whose kind was guessed as `guessed` is read in a line of `type` whose value is
// `raw`: the form bpftrace printed wins over the guess.
VarKind Adapted(VarKind guessed, std::string_view type, std::string_view raw) {
  const char leading = Leading(raw);
  if (type == "hist") return WithKey(VarKind::kHistogram, leading == '{');
  if (type == "tseries") return WithKey(VarKind::kNumber, leading == '{');
  if (type == "stats") {
    // avg() prints "stats" lines of plain numbers, stats() of {"count", "average", "total"}.
    if (leading != '{') return VarKind::kNumber;
    if (IsKeyed(guessed)) return guessed == VarKind::kStatsMap ? guessed : VarKind::kNumberMap;
    return VarKind::kStats;
  }
  // A "map" line: numbers, keyed when the value is an object and the script keys the variable
  // (an object for a variable it does not key is a record, which no kind reads).
  return WithKey(VarKind::kNumber, leading == '{' && IsKeyed(guessed));
}

template <typename T>
void ShrinkVectorAbove(std::vector<T>& v, size_t bytes) {
  if (v.capacity() * sizeof(T) > bytes) std::vector<T>().swap(v);
}

void ShrinkStringAbove(std::string& s, size_t bytes) {
  if (s.capacity() > bytes) std::string().swap(s);
}

// Whether one of `marks` (sorted) lies in [from, to).
bool AnyMarkIn(const std::vector<size_t>& marks, size_t from, size_t to) {
  auto it = std::lower_bound(marks.begin(), marks.end(), from);
  return it != marks.end() && *it < to;
}

}  // namespace

struct AnswerDecoder::State {
  State(std::span<const WantedVar> wanted, const DumpMarks& marks, Paths paths)
      : table(wanted, marks.lastScalar),
        beginMarker(marks.beginMarker),
        endMarker(marks.endMarker),
        onePass(paths == Paths::kOnePassFirst) {}

  // A wanted variable of a line read the general way, with its value's JSON text.
  struct LineVar {
    std::string_view member;
    const VarTable::Entry* entry;
    std::string_view raw;
  };
  // A key of a value read the general way: where it lies in keyArena.
  struct KeyRef {
    size_t value;  // the index of the value in decoded.values
    size_t offset;
    size_t size;
  };

  const VarTable table;
  const std::string beginMarker;
  const std::string endMarker;
  const bool onePass;

  // The answer's record. After a line taken in one pass, its data still lies in the line
  // (pendingData) and is copied into the record only when the line is released.
  Output record;
  std::string_view pendingData;
  bool dataPending = false;

  AnswerLine line;
  DecodedLine decoded;  // the variables of the line, whichever way it was read
  LineDecoder onePassDecoder;

  // The general decoding: one decoder per nesting level, as each keeps the text its views
  // point into.
  JsonDecoder lineJson;   // output lines
  JsonDecoder dataJson;   // members of a line's data
  JsonDecoder mapJson;    // keys of a keyed map
  JsonDecoder valueJson;  // numbers, histograms and other small values
  std::vector<JsonMember> dataMembers;
  std::vector<JsonMember> mapMembers;
  std::vector<LineVar> lineVars;
  std::vector<HistBucket> buckets;
  // Keys of the line's maps, copied: the map decoder's own text is gone by the next variable.
  std::string keyArena;
  std::vector<KeyRef> keyRefs;
  std::string printfText;
  ScriptMessage message;

  // A line that is not valid UTF-8: its repaired copy, where the repairs lie, and the data
  // members they lie in.
  std::string repaired;
  std::vector<size_t> marks;
  std::vector<std::string> concerned;
  od::parser repairParser;

  void Release() {
    if (!dataPending) return;
    record.Data.assign(pendingData);
    dataPending = false;
  }

  // Decodes `text` into `line` and `decoded`. False, with the answer's record unchanged, when
  // the text is not valid UTF-8.
  bool DecodeText(std::string_view text, size_t padding) {
    if (onePass) {
      switch (onePassDecoder.Decode(text, padding, table, decoded)) {
        case LineDecoder::Outcome::kDecoded:
          record.Type.assign(decoded.type);
          pendingData = decoded.data;
          dataPending = true;
          line.kind = LineKind::kVariables;
          line.type = record.Type;
          return true;
        case LineDecoder::Outcome::kNotUtf8:
          return false;
        case LineDecoder::Outcome::kGeneral:
          break;
      }
    }
    decoded.Clear();
    if (errors::Error err = lineJson.DecodeOutput(text, record)) {
      // The reader refuses a line with bytes that are not UTF-8 whole, before anything else.
      if (!simdjson::validate_utf8(text.data(), text.size())) return false;
      line.kind = LineKind::kError;
      line.error = std::move(err);
      line.type = record.Type;
      return true;
    }
    Dispatch(text);
    return true;
  }

  // Reads the record of a line decoded the general way.
  void Dispatch(std::string_view text) {
    line.type = record.Type;
    const std::string& type = record.Type;
    if (ScriptMessageType(type)) {
      ReadScriptMessage(text);
      return;
    }
    if (type == "printf" || type == "time") {
      if (type == "printf" && IsMarker(record.Data, beginMarker)) {
        line.kind = LineKind::kDumpBegin;
      } else if (type == "printf" && IsMarker(record.Data, endMarker)) {
        line.kind = LineKind::kDumpEnd;
      } else {
        line.kind = LineKind::kPrintf;
        line.printfText = record.Data;
      }
      return;
    }
    if (VariablesType(type)) {
      if (errors::Error err = dataJson.DecodeMembers(record.Data, dataMembers)) {
        line.kind = LineKind::kError;
        line.error = std::move(err);
        return;
      }
      Variables();
      line.kind = LineKind::kVariables;
      return;
    }
    if (type == kLostEventsType) {
      LostEventsData lost;
      if (errors::Error err = valueJson.DecodeLostEvents(record.Data, lost)) {
        line.kind = LineKind::kError;
        line.error = std::move(err);
        return;
      }
      line.kind = LineKind::kLostEvents;
      line.lostEvents = lost.Events;
      return;
    }
    line.kind = LineKind::kOtherType;
  }

  // Reads a line the script reports an error or a warning in; its whole text, since these
  // lines carry no "data".
  void ReadScriptMessage(std::string_view text) {
    message = ScriptMessage();
    if (errors::Error err = valueJson.DecodeScriptMessage(text, message)) {
      message.Msg = std::string(text);
    }
    line.kind = LineKind::kScriptMessage;
    line.message = message.Msg;
    line.messageLine = message.Line;
  }

  bool IsMarker(std::string_view data, const std::string& marker) {
    if (marker.empty() || data.size() < marker.size() + 2 || data.front() != '"') return false;
    return !valueJson.DecodeString(data, printfText) && printfText == marker;
  }

  // The wanted variables of a "map" or "hist" line's data members.
  void Variables() {
    // The data is read as a table of names, so a name repeated within one line counts once,
    // with its last value.
    lineVars.clear();
    for (const JsonMember& member : dataMembers) {
      bool terminator = false;
      const VarTable::Entry* entry = table.Find(member.name, terminator);
      if (terminator) decoded.holdsEndScalar = true;
      if (entry == nullptr) continue;
      auto same = std::find_if(lineVars.begin(), lineVars.end(),
                               [&](const LineVar& v) { return v.member == member.name; });
      if (same != lineVars.end()) {
        same->raw = member.value;
      } else {
        lineVars.push_back({member.name, entry, member.value});
      }
    }
    keyArena.clear();
    keyRefs.clear();
    for (const LineVar& v : lineVars) ReadVariable(v);
    for (const KeyRef& ref : keyRefs) {
      decoded.values[ref.value].key = std::string_view(keyArena).substr(ref.offset, ref.size);
    }
  }

  void ReadVariable(const LineVar& v) {
    const bool adapts = v.entry->adapts;
    const VarKind kind = adapts ? Adapted(v.entry->kind, record.Type, v.raw) : v.entry->kind;
    Variable var;
    var.index = v.entry->index;
    var.kind = kind;
    var.name = v.entry->name;
    var.member = v.member;
    var.valuesBegin = decoded.values.size();
    if (adapts) {
      ReadAdapting(var, v.raw);
    } else if (!IsKeyed(kind)) {
      VarValue value;
      if (ReadValue(kind, v.raw, value)) decoded.values.push_back(value);
    } else {
      // All keys are split out first, so that a map that fails to decode yields no value.
      size_t repairedKeys = 0;
      if (errors::Error err = mapJson.DecodeMembers(v.raw, mapMembers, &repairedKeys)) {
        logger::Plainf("cannot unmarshal {} into a map: {}", v.raw, err);
      } else {
        var.repaired = repairedKeys > 0;
        for (const JsonMember& member : mapMembers) {
          VarValue value;
          if (!ReadValue(kind, member.value, value)) continue;
          keyRefs.push_back({decoded.values.size(), keyArena.size(), member.name.size()});
          keyArena.append(member.name);
          decoded.values.push_back(value);
        }
      }
    }
    var.valuesEnd = decoded.values.size();
    decoded.vars.push_back(var);
  }

  // The values of a variable whose kind was guessed, read by the form the line shows; when one of
  // them cannot be served, none of them is, and the variable says why.
  void ReadAdapting(Variable& var, std::string_view raw) {
    const size_t valuesBegin = decoded.values.size();
    const size_t bucketsBegin = decoded.buckets.size();
    const size_t keysBegin = keyRefs.size();
    std::string_view form;
    if (!IsKeyed(var.kind)) {
      VarValue value;
      if (ReadForm(var.kind, raw, value, form)) decoded.values.push_back(value);
    } else if (Leading(raw) != '{' && Leading(raw) != 'n') {
      form = FormOf(raw);
    } else {
      size_t repairedKeys = 0;
      if (mapJson.DecodeMembers(raw, mapMembers, &repairedKeys)) {
        form = FormOf(raw);
      } else {
        var.repaired = repairedKeys > 0;
        for (const JsonMember& member : mapMembers) {
          VarValue value;
          if (!ReadForm(var.kind, member.value, value, form)) {
            if (form.empty()) continue;
            break;
          }
          keyRefs.push_back({decoded.values.size(), keyArena.size(), member.name.size()});
          keyArena.append(member.name);
          decoded.values.push_back(value);
        }
      }
    }
    if (form.empty()) return;
    var.unreadable = true;
    var.form = form;
    decoded.values.resize(valuesBegin);
    decoded.buckets.resize(bucketsBegin);
    keyRefs.resize(keysBegin);
  }

  // One value of a variable whose kind was guessed. False when there is none to serve: a time
  // series without a complete interval yet; or, with the form it has, a value that is not of a
  // form that can be served.
  bool ReadForm(VarKind kind, std::string_view raw, VarValue& value, std::string_view& form) {
    errors::Error err;
    if (IsHistogram(kind)) {
      err = valueJson.DecodeHistBuckets(raw, buckets);
      if (!err) AppendBuckets(value);
    } else if (IsStats(kind)) {
      err = valueJson.DecodeStats(raw, value.count, value.number);
    } else if (record.Type == "tseries") {
      bool complete = false;
      err = valueJson.DecodeTimeSeries(raw, value.number, complete);
      if (!err && !complete) return false;
    } else {
      std::string_view token = detail::TrimSpace(raw);
      if (token == "true" || token == "false") {
        value.number = token == "true" ? 1 : 0;
        return true;
      }
      err = valueJson.DecodeNumber(raw, value.number);
    }
    if (!err) return true;
    form = FormOf(raw);
    if (form == "an unknown value") form = "a value that does not decode";
    return false;
  }

  void AppendBuckets(VarValue& value) {
    value.bucketsBegin = static_cast<uint32_t>(decoded.buckets.size());
    value.bucketsCount = static_cast<uint32_t>(buckets.size());
    decoded.buckets.insert(decoded.buckets.end(), buckets.begin(), buckets.end());
  }

  // One number, histogram or stats; false, reported, when it does not decode.
  bool ReadValue(VarKind kind, std::string_view raw, VarValue& value) {
    if (IsStats(kind)) {
      if (errors::Error err = valueJson.DecodeStats(raw, value.count, value.number)) {
        logger::Plainf("cannot unmarshal {} into stats: {}", raw, err);
        return false;
      }
      return true;
    }
    if (!IsHistogram(kind)) {
      if (errors::Error err = valueJson.DecodeNumber(raw, value.number)) {
        logger::Plainf("cannot unmarshal {} into a number: {}", raw, err);
        return false;
      }
      return true;
    }
    if (errors::Error err = valueJson.DecodeHistBuckets(raw, buckets)) {
      logger::Plainf("cannot unmarshal {} into a histogram: {}", raw, err);
      return false;
    }
    AppendBuckets(value);
    return true;
  }

  // Fills `concerned` with the data members of the repaired line `text` in whose text a repair
  // lies. Nothing for a line that does not parse: it fails to decode anyway.
  void FindConcerned(std::string_view text) {
    concerned.clear();
    od::document doc;
    if (repairParser.iterate(text.data(), text.size(), text.size() + simdjson::SIMDJSON_PADDING)
            .get(doc)) {
      return;
    }
    od::object root;
    if (doc.get_object().get(root)) return;
    for (auto rootResult : root) {
      od::field rootField;
      if (std::move(rootResult).get(rootField)) return;
      std::string_view rootKey;
      if (rootField.unescaped_key().get(rootKey)) return;
      od::object data;
      if (rootKey != "data" || rootField.value().get_object().get(data)) continue;
      for (auto result : data) {
        od::field field;
        if (std::move(result).get(field)) return;
        const char* begin = field.key().raw() - 1;  // the key's opening quote
        std::string_view member;
        bool named = !field.unescaped_key().get(member);
        std::string_view raw;
        if (detail::RawValue(field.value(), raw)) return;
        const char* end = nullptr;
        if (doc.current_location().get(end)) end = text.data() + text.size();
        if (named && AnyMarkIn(marks, static_cast<size_t>(begin - text.data()),
                               static_cast<size_t>(end - text.data()))) {
          concerned.emplace_back(member);
        }
      }
    }
  }

  // Reads a line that is not valid UTF-8 from its repaired copy.
  void DecodeRepaired(std::string_view text) {
    utf8::Repair(text, repaired, marks);
    size_t size = repaired.size();
    repaired.append(simdjson::SIMDJSON_PADDING, '\0');
    std::string_view fixed(repaired.data(), size);
    FindConcerned(fixed);
    line = AnswerLine();
    if (!DecodeText(fixed, simdjson::SIMDJSON_PADDING)) {
      // The repaired copy is valid UTF-8; the reader refusing it would be a fault of its own.
      line.kind = LineKind::kError;
      line.error = errors::Error(simdjson::error_message(simdjson::UTF8_ERROR));
      return;
    }
    for (Variable& var : decoded.vars) {
      if (std::find(concerned.begin(), concerned.end(), var.member) != concerned.end()) {
        var.repaired = true;
      }
    }
  }
};

AnswerDecoder::AnswerDecoder(std::span<const WantedVar> wanted, const DumpMarks& marks, Paths paths)
    : state_(std::make_unique<State>(wanted, marks, paths)) {}

AnswerDecoder::~AnswerDecoder() = default;

void AnswerDecoder::Begin() {
  state_->record.Type.clear();
  state_->record.Data.clear();
  state_->dataPending = false;
  state_->line = AnswerLine();
}

const AnswerLine& AnswerDecoder::Decode(std::string_view line, size_t padding) {
  State& s = *state_;
  s.Release();
  s.line = AnswerLine();
  if (!s.DecodeText(line, padding)) s.DecodeRepaired(line);
  if (s.line.kind == LineKind::kVariables) {
    s.line.holdsEndScalar = s.decoded.holdsEndScalar;
    s.line.variables = s.decoded.vars;
    s.line.allValues = s.decoded.values;
    s.line.allBuckets = s.decoded.buckets;
  }
  return s.line;
}

void AnswerDecoder::ReleaseLine() { state_->Release(); }

void AnswerDecoder::End(size_t keepBytes) {
  State& s = *state_;
  Begin();
  s.onePassDecoder.Trim(keepBytes);
  for (JsonDecoder* decoder : {&s.lineJson, &s.dataJson, &s.mapJson, &s.valueJson}) {
    decoder->Trim(keepBytes);
  }
  ShrinkVectorAbove(s.decoded.values, keepBytes);
  ShrinkVectorAbove(s.decoded.buckets, keepBytes);
  ShrinkVectorAbove(s.dataMembers, keepBytes);
  ShrinkVectorAbove(s.mapMembers, keepBytes);
  ShrinkVectorAbove(s.buckets, keepBytes);
  ShrinkVectorAbove(s.keyRefs, keepBytes);
  ShrinkStringAbove(s.record.Data, keepBytes);
  ShrinkStringAbove(s.keyArena, keepBytes);
  ShrinkStringAbove(s.repaired, keepBytes);
  if (s.repairParser.capacity() > keepBytes) s.repairParser = od::parser();
}

std::optional<uint64_t> LostEvents(std::string_view line) {
  // Most lines are something else: they are not decoded at all.
  if (line.find(kLostEventsType) == std::string_view::npos) return std::nullopt;
  JsonDecoder decoder;
  Output out;
  if (decoder.DecodeOutput(line, out) || out.Type != kLostEventsType) return std::nullopt;
  LostEventsData lost;
  if (decoder.DecodeLostEvents(out.Data, lost)) return std::nullopt;
  return lost.Events;
}

}  // namespace kestrix::bpftrace
