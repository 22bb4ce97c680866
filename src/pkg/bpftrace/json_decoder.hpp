// The records of bpftrace's JSON line protocol and the decoder that fills them.
//
// bpftrace writes one JSON object per line: {"type": "map", "data": {"@c": {"bash": 24}}}.
//
//   JsonDecoder decoder;
//   Output out;                                  // one per reading loop
//   if (errors::Error err = decoder.DecodeOutput(line, out)) ...;
//   if (out.Type == "attached_probes") {
//     AttachedProbesData probes;
//     if (errors::Error err = decoder.DecodeAttachedProbes(out.Data, probes)) ...;
//   }
//
// This is the general decoding, which reads anything and words every error; the answer to a
// collection's signal is read by AnswerDecoder, which uses it for the lines its one-pass decoding
// leaves alone.
//
// Decoding rules shared by every record: members the record does not name are ignored; a
// missing member leaves its field as it was; a JSON null leaves the record unchanged. A reading
// loop decodes all its lines into one `Output`, so a line without "type" or "data" keeps what
// the previous line of the loop gave that field. The error texts are the JSON reader's.
//
// The records are plain values. A JsonDecoder keeps its parser and buffers between calls and is
// not safe for concurrent use: give each reading loop (and each nesting level) its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/bpftrace/variables.hpp"
#include "pkg/errors/error.hpp"

namespace kestrix::bpftrace {

// One decoded output line.
struct Output {
  std::string Type;  // "type"
  std::string Data;  // "data": the member's JSON text byte for byte, left undecoded
};

// The data of an "attached_probes" line.
struct AttachedProbesData {
  int64_t Probes = 0;  // "probes"
};

// The data of a "lost_events" line: bpftrace's event buffers overflowed.
struct LostEventsData {
  uint64_t Events = 0;  // "events": how many were lost
};

// What the script itself reports of its errors and warnings: an "errorf", "warnf",
// "runtime_error" or "helper_error" line, {"type": ..., "msg": "...", "line": N, ...}.
struct ScriptMessage {
  std::string Msg;   // "msg"
  int64_t Line = 0;  // "line": where in the script; 0 when not told
};

// One member of a JSON object: its name unescaped, its value as JSON text.
struct JsonMember {
  std::string_view name;
  std::string_view value;
};

class JsonDecoder {
 public:
  JsonDecoder();
  ~JsonDecoder();
  JsonDecoder(const JsonDecoder&) = delete;
  JsonDecoder& operator=(const JsonDecoder&) = delete;

  // Decodes one output line into `out`. Fails when the line is not one JSON object (or null),
  // or "type" is not a string; `out` is then left as it was.
  errors::Error DecodeOutput(std::string_view line, Output& out);

  // Decodes the data of an "attached_probes" line; "probes" must be an integer.
  errors::Error DecodeAttachedProbes(std::string_view data, AttachedProbesData& out);

  // Decodes the data of a "lost_events" line; "events" must be a non-negative integer, or a
  // string that spells one.
  errors::Error DecodeLostEvents(std::string_view data, LostEventsData& out);

  // Decodes an array of buckets into `out` (cleared first); null gives no buckets. "min" and
  // "max" must be numbers, "count" a non-negative integer; each may also be a string that spells
  // an integer, as bpftrace prints those a double cannot hold.
  errors::Error DecodeHistBuckets(std::string_view json, std::vector<HistBucket>& out);

  // Decodes a number, or a string that spells an integer; null leaves `out` unchanged. A number
  // too large for a double fails.
  errors::Error DecodeNumber(std::string_view json, double& out);

  // Decodes the value of a stats() variable, {"count": N, "average": A, "total": T}: `count` must
  // be a non-negative integer and `total` a number (each may be a string that spells an
  // integer); "average" is not needed. Null, and a missing member, read as 0.
  errors::Error DecodeStats(std::string_view json, uint64_t& count, double& total);

  // Decodes a time series, [{"interval_start": ..., "value": V}, ...] with its current interval
  // last: `out` gets the value of the last complete interval, the one before last, and `complete`
  // says whether there is one (null counts as no interval).
  errors::Error DecodeTimeSeries(std::string_view json, double& out, bool& complete);

  // Decodes a whole line of one of the types a ScriptMessage describes.
  errors::Error DecodeScriptMessage(std::string_view line, ScriptMessage& out);

  // Decodes a string into `out`. Fails for anything else.
  errors::Error DecodeString(std::string_view json, std::string& out);

  // Splits a JSON object into its members, in the order they appear, without decoding their
  // values; null gives no members. `out` is cleared first. The views stay valid until the next
  // call on this decoder. A key whose escapes spell a lone UTF-16 surrogate is repaired (each
  // such escape read as U+FFFD); a member whose key cannot be read at all is left out, so that
  // one bad key costs only its own member. `repairedKeys`, when given, is set to how many keys
  // were repaired or left out.
  errors::Error DecodeMembers(std::string_view json, std::vector<JsonMember>& out,
                              size_t* repairedKeys = nullptr);

  // Gives back the buffers when they were grown for an input longer than `keepBytes`.
  void Trim(size_t keepBytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrix::bpftrace
