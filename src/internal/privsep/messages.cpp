/*
 * Turns requests and their answers into flat byte strings and back. Each encoder appends fields to
 * a Fields in a fixed order, with no tags or names, and its decoder reads the same order from a
 * FieldReader, so both halves of a pair have to change together. Lists go as a count followed by
 * their items, and flags and enumerations as one byte whose range is checked before it is
 * converted. DecodeRequest handles a whole payload by itself, while the other decoders advance a
 * reader that the caller owns, so an outcome and the answer behind it can be read in turn.
 */
#include "internal/privsep/messages.hpp"

#include "internal/privsep/wire.hpp"

namespace kestrix::privsep {
namespace {

// The most programs or maps one child's figures hold: bpftrace attaches a program per probe.
constexpr uint32_t kMaxObjects = 1u << 20;

// No marks take a single 0 byte; marks take a 1 and then the three strings, with empty strings
// kept distinct from no marks.
void PutMarks(Fields& out, const std::optional<bpftrace::DumpMarks>& marks) {
  out.U8(marks ? 1 : 0);
  if (marks) out.Str(marks->beginMarker).Str(marks->endMarker).Str(marks->lastScalar);
}

bool GetMarks(FieldReader& in, std::optional<bpftrace::DumpMarks>& marks) {
  uint8_t has = 0;
  if (!in.U8(has) || has > 1) return false;
  if (has == 0) {
    marks.reset();
    return true;
  }
  // The strings are read into a local first, so a payload that breaks off in the middle leaves the
  // caller's marks as they were.
  bpftrace::DumpMarks m;
  if (!in.Str(m.beginMarker) || !in.Str(m.endMarker) || !in.Str(m.lastScalar)) return false;
  marks = std::move(m);
  return true;
}

// Signed values cross as the same 32 bits: -1 is written as 0xffffffff and comes back as -1. On
// failure v is not touched.
bool GetInt32(FieldReader& in, int32_t& v) {
  uint32_t u = 0;
  if (!in.U32(u)) return false;
  v = static_cast<int32_t>(u);
  return true;
}

}  // namespace

// The kind is not among the bytes: it has to travel beside them, because DecodeRequest cannot tell
// from the payload which fields it holds. Only the fields that the kind uses are written; whatever
// else is set in the request is lost and decodes to its default.
std::string EncodeRequest(const Request& r) {
  Fields out;
  switch (r.kind) {
    case kRead:
      out.Str(r.path).U64(r.maxBytes);
      break;
    case kOpen:
      out.Str(r.path).U32(static_cast<uint32_t>(r.flags)).U32(r.fileKinds).U32(r.mode);
      break;
    case kStat:
    case kRemove:
      out.Str(r.path);
      break;
    case kRename:
      out.Str(r.path).Str(r.to);
      break;
    case kMakeDir:
      out.Str(r.path).U32(r.mode);
      break;
    case kPrepare:
      out.Str(r.path).Strs(r.names).Str(r.scriptName);
      break;
    case kRelease:
    case kSpawn:
    case kReap:
      out.U64(r.number);
      break;
    case kSignal:
      out.U64(r.number).U32(static_cast<uint32_t>(r.signo));
      break;
    case kReadBpf:
      out.I64(r.pid).U64(r.maxKeysPerMap);
      break;
    case kHostCheck:
      break;
  }
  return out.bytes;
}

// A new kind needs a case here and in EncodeRequest, with the fields in the same order. Each chain
// of && stops at the first field that cannot be read, and the partly filled request is then
// dropped in favour of the error.
errors::Result<Request> DecodeRequest(uint16_t kind, std::string_view payload) {
  Request r;
  FieldReader in(payload);
  bool ok = false;
  switch (kind) {
    case kRead:
      ok = in.Str(r.path) && in.U64(r.maxBytes);
      break;
    case kOpen:
      ok = in.Str(r.path) && GetInt32(in, r.flags) && in.U32(r.fileKinds) && in.U32(r.mode);
      break;
    case kStat:
    case kRemove:
      ok = in.Str(r.path);
      break;
    case kRename:
      ok = in.Str(r.path) && in.Str(r.to);
      break;
    case kMakeDir:
      ok = in.Str(r.path) && in.U32(r.mode);
      break;
    case kPrepare:
      ok = in.Str(r.path) && in.Strs(r.names, kMaxNames) && in.Str(r.scriptName);
      break;
    case kRelease:
    case kSpawn:
    case kReap:
      ok = in.U64(r.number);
      break;
    case kSignal:
      ok = in.U64(r.number) && GetInt32(in, r.signo);
      break;
    case kReadBpf:
      ok = in.I64(r.pid) && in.U64(r.maxKeysPerMap);
      break;
    case kHostCheck:
      ok = true;
      break;
    default:
      return errors::Errorf("unknown request kind {}", kind);
  }
  // Reading the fields well is not enough: the reader must also report itself done. This holds for
  // kHostCheck too, which reads no field at all.
  if (!ok || !in.Done()) return errors::Errorf("malformed request of kind {}", kind);
  // Unknown numbers have returned from the switch by now, so the cast yields one of the named
  // kinds.
  r.kind = static_cast<Kind>(kind);
  return r;
}

std::string EncodeOutcome(const Outcome& outcome) {
  Fields out;
  // Success is the lone byte 0, with no message or errno, so the fields of an answer can be
  // appended straight after it.
  if (!outcome.error) return out.U8(0).bytes;
  out.U8(1)
      .U8(static_cast<uint8_t>(outcome.error.code()))
      .Str(outcome.error.message())
      .U32(static_cast<uint32_t>(outcome.systemError));
  return out.bytes;
}

// The return value says whether the bytes were well formed, not whether the request succeeded; a
// reported failure also returns true and is found in outcome.error. After success the reader
// stands at the first field of the answer.
bool DecodeOutcome(FieldReader& in, Outcome& outcome) {
  uint8_t failed = 0;
  if (!in.U8(failed) || failed > 1) return false;
  // The outcome is not cleared here, so the caller has to pass a fresh one or an old error would
  // remain in it.
  if (failed == 0) return true;
  uint8_t code = 0;
  std::string message;
  if (!in.U8(code) || !in.Str(message) || !GetInt32(in, outcome.systemError)) return false;
  // kDeadline is taken as the highest code. A larger one does not spoil the reply: it becomes 0,
  // and the message and errno are kept. A code added after kDeadline would be flattened in this
  // way until the bound moves.
  if (code > static_cast<uint8_t>(errors::Code::kDeadline)) code = 0;
  if (static_cast<errors::Code>(code) == errors::Code::kOk) code = 0;
  outcome.error = errors::Error(static_cast<errors::Code>(code), std::move(message));
  return true;
}

void EncodePrepare(Fields& out, const PrepareAnswer& a) {
  out.U64(a.copy)
      .Str(a.facts.path)
      .Str(a.facts.includeDir)
      .Str(a.facts.scriptPath)
      .U64(a.facts.scriptLines);
  PutMarks(out, a.facts.probeMarks);
  PutMarks(out, a.facts.signalMarks);
  out.Strs(a.facts.unwritten).U32(static_cast<uint32_t>(a.facts.addedProbes)).Str(a.version);
  out.U32(static_cast<uint32_t>(a.notes.size()));
  for (const bpftrace::Note& note : a.notes) out.U8(note.warning ? 1 : 0).Str(note.text);
}

// The answer is filled in place, so after a false return it may hold a mixture of new and old
// fields and must not be used.
bool DecodePrepare(FieldReader& in, PrepareAnswer& a) {
  uint64_t lines = 0;
  uint32_t added = 0;
  uint32_t notes = 0;
  // The order is that of EncodePrepare. The number of notes is bounded in the same condition,
  // before the loop below relies on it.
  if (!in.U64(a.copy) || !in.Str(a.facts.path) || !in.Str(a.facts.includeDir) ||
      !in.Str(a.facts.scriptPath) || !in.U64(lines) || !GetMarks(in, a.facts.probeMarks) ||
      !GetMarks(in, a.facts.signalMarks) || !in.Strs(a.facts.unwritten, kMaxNames) ||
      !in.U32(added) || !in.Str(a.version) || !in.U32(notes) || notes > kMaxNames) {
    return false;
  }
  a.facts.scriptLines = static_cast<size_t>(lines);
  a.facts.addedProbes = static_cast<int>(added);
  a.notes.clear();
  for (uint32_t i = 0; i < notes; ++i) {
    uint8_t warning = 0;
    bpftrace::Note note;
    if (!in.U8(warning) || warning > 1 || !in.Str(note.text)) return false;
    note.warning = warning == 1;
    a.notes.push_back(std::move(note));
  }
  return true;
}

void EncodeFindings(Fields& out, const std::vector<hostcheck::Finding>& findings) {
  out.U32(static_cast<uint32_t>(findings.size()));
  for (const hostcheck::Finding& f : findings) {
    out.U8(static_cast<uint8_t>(f.status)).Str(f.name).Str(f.text).U8(f.blocking ? 1 : 0);
  }
}

bool DecodeFindings(FieldReader& in, std::vector<hostcheck::Finding>& findings) {
  uint32_t n = 0;
  if (!in.U32(n) || n > kMaxNames) return false;
  findings.clear();
  for (uint32_t i = 0; i < n; ++i) {
    // The finding is added before it is read, so a failure leaves an incomplete last element in
    // the list.
    hostcheck::Finding& f = findings.emplace_back();
    uint8_t status = 0;
    uint8_t blocking = 0;
    if (!in.U8(status) || status > static_cast<uint8_t>(hostcheck::Status::kProblem) ||
        !in.Str(f.name) || !in.Str(f.text) || !in.U8(blocking) || blocking > 1) {
      return false;
    }
    f.status = static_cast<hostcheck::Status>(status);
    f.blocking = blocking == 1;
  }
  return true;
}

// Two counted lists stand back to back; the second count can be found only by reading every
// program before it.
void EncodeBpf(Fields& out, const bpfstats::ProcessBpf& bpf) {
  out.U32(static_cast<uint32_t>(bpf.programs.size()));
  for (const bpfstats::ProgramStats& p : bpf.programs) {
    out.U32(p.id).Str(p.name).Str(p.type).Str(p.probe).U64(p.runs).U64(p.runNanos);
  }
  out.U32(static_cast<uint32_t>(bpf.maps.size()));
  for (const bpfstats::MapStats& m : bpf.maps) {
    out.U32(m.id).Str(m.name).Str(m.type).U64(m.entries).U64(m.maxEntries);
    out.U8(static_cast<uint8_t>(m.entriesKind));
  }
}

bool DecodeBpf(FieldReader& in, bpfstats::ProcessBpf& bpf) {
  uint32_t n = 0;
  // The bound is kMaxObjects, 1048576, not the 4096 of kMaxNames. No memory is reserved from the
  // count, so a large count with few bytes behind it fails at the first missing field, having
  // stored only what was really there.
  if (!in.U32(n) || n > kMaxObjects) return false;
  bpf.programs.clear();
  for (uint32_t i = 0; i < n; ++i) {
    bpfstats::ProgramStats p;
    if (!in.U32(p.id) || !in.Str(p.name) || !in.Str(p.type) || !in.Str(p.probe) ||
        !in.U64(p.runs) || !in.U64(p.runNanos)) {
      return false;
    }
    bpf.programs.push_back(std::move(p));
  }
  // The same variable now takes the count of maps. A failure from here on leaves the new programs
  // in place beside old or partial maps.
  if (!in.U32(n) || n > kMaxObjects) return false;
  bpf.maps.clear();
  for (uint32_t i = 0; i < n; ++i) {
    bpfstats::MapStats& m = bpf.maps.emplace_back();
    uint8_t kind = 0;
    if (!in.U32(m.id) || !in.Str(m.name) || !in.Str(m.type) || !in.U64(m.entries) ||
        !in.U64(m.maxEntries) || !in.U8(kind) ||
        kind > static_cast<uint8_t>(bpfstats::EntryCount::kNone)) {
      return false;
    }
    m.entriesKind = static_cast<bpfstats::EntryCount>(kind);
  }
  return true;
}

}  // namespace kestrix::privsep
