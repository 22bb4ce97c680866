#include "internal/metrics/bpftrace.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>

#include "pkg/logger/logger.hpp"

namespace kestrix::metrics {

namespace {

// Reading buffers grown for an answer beyond this are given back after the collection; the
// same bound as the line reader's.
constexpr size_t kKeepBufferBytes = size_t{16} * 1024 * 1024;

// How long a collection that has seen every defined variable waits for the line that ends the
// dump, while it does not know yet whether dumps have one: the rest of a dump follows at once.
constexpr std::chrono::milliseconds kEndMarkWait{200};

// How long bpftrace may take to tell its version.
constexpr std::chrono::seconds kVersionWait{5};

// The version of the bpftrace at `path`; none, after a warning, when it cannot be told: it is
// then driven as bpftrace 0.17 to 0.21 are.
std::optional<bpftrace::Version> DetectVersion(const std::string& path) {
  errors::Result<bpftrace::Version> version = bpftrace::AskVersion(path, kVersionWait);
  if (!version.ok()) {
    logger::Warnf("Cannot tell the bpftrace version ({}); driving it as bpftrace 0.17 to 0.21",
                  version.error());
    return std::nullopt;
  }
  logger::Infof("bpftrace version: {}", version.value().text);
  return version.value();
}

// "@a, @b": the names sorted, each with bpftrace's prefix.
std::string PrefixedNames(std::vector<std::string_view> names) {
  std::sort(names.begin(), names.end());
  std::string text;
  for (std::string_view name : names) {
    if (!text.empty()) text.append(", ");
    text.append("@").append(name);
  }
  return text;
}

}  // namespace

Kestrix::Kestrix(std::chrono::milliseconds lineWait) : lineWait_(lineWait) {}

Kestrix::~Kestrix() = default;

errors::Error Kestrix::Initialize(const std::string& bpftracePath, const std::string& scriptPath,
                                  const std::string& varDefs) {
  // bpftrace runs a copy of the script that marks the end of every dump, in the way its version
  // understands; the definitions themselves are checked once bpftrace has started.
  const std::optional<bpftrace::Version> version = DetectVersion(bpftracePath);
  if (version) bpftraceVersion_ = version->text;
  Child child;
  errors::Result<std::unique_ptr<bpftrace::PreparedScript>> prepared =
      bpftrace::PreparedScript::Write(scriptPath, VariableNames(varDefs), version);
  if (!prepared.ok()) return prepared.error();
  child.script = std::move(prepared).value();
  for (const std::string& name : child.script->Unused()) {
    logger::Warnf("The script does not name @{}: the variable never has a value", name);
  }

  errors::Result<std::unique_ptr<bpftrace::Process>> created =
      bpftrace::NewProcess(bpftracePath, child.script->Path(), child.script->IncludeDir());
  if (!created.ok()) return created.error();
  child.process = std::move(created).value();
  // Lines that come between collections are dropped, but the events they report lost count.
  auto dropped = [this](std::string_view line) {
    if (std::optional<uint64_t> lost = bpftrace::LostEvents(line)) AddLostEvents(*lost);
  };
  if (errors::Error err = child.process->Start(dropped)) {
    leftRunning_.push_back(std::move(child));
    return err;
  }
  std::string script = ScriptName(scriptPath);
  errors::Result<VarDefs> vars = parseVarDefs(script, varDefs);
  if (!vars.ok()) {
    leftRunning_.push_back(std::move(child));
    return vars.error();
  }
  sync::MutexLock lock(mutex_);
  const bpftrace::DumpEnd end = child.script->End();
  child_ = std::move(child);
  setDefinitions(std::move(script), std::move(vars).value(), end);
  return {};
}

void Kestrix::Stop() {
  // Without the collection's lock: a collection waiting for bpftrace's answer ends once bpftrace
  // has gone.
  if (child_.process) child_.process->End();
  for (Child& child : leftRunning_) child.process->End();
}

int64_t Kestrix::scriptProbes() const {
  // The probe the prepared script adds is kestrix's, not the script's.
  int64_t probes = child_.process->NumProbes();
  if (probes > 0 && child_.script)
    probes = std::max<int64_t>(0, probes - child_.script->AddedProbes());
  return probes;
}

void Kestrix::setDefinitions(std::string script, VarDefs vars, const bpftrace::DumpEnd& dumpEnd) {
  numProbesDesc_.emplace(NewProbesDesc(script));
  lostEventsDesc_.emplace(NewLostEventsDesc(script));
  scriptName_ = std::move(script);
  vars_.emplace(std::move(vars));
  dumpEnd_ = dumpEnd;
  lastScalarSeen_ = false;
  // The last scalar only marks the end of a dump: it is never served, nor waited for.
  wanted_.clear();
  std::vector<bpftrace::WantedVar> wanted;
  for (const auto& [name, def] : *vars_) {
    if (!dumpEnd_.lastScalar.empty() && name == dumpEnd_.lastScalar) continue;
    wanted_.push_back({name, &def});
    wanted.push_back({name, def.VarType});
  }
  decoder_ = std::make_unique<bpftrace::AnswerDecoder>(wanted, dumpEnd_);
}

void Kestrix::Describe(const prom::DescSink& sink) const {
  if (numProbesDesc_) sink(*numProbesDesc_);
  if (lostEventsDesc_) sink(*lostEventsDesc_);
  if (!vars_) return;
  for (const auto& [name, def] : *vars_) sink(def.Desc);
}

void Kestrix::Collect(prom::Sink& sink) {
  sync::MutexLock lock(mutex_);
  if (!child_.process || !vars_) {
    logger::Warn("Kestrix not initialized, skipping collection");
    recordOutcome(sink, {}, false);
    return;
  }
  Collection c(sink, wanted_.size());
  if (errors::Error err = sink.Emit(*numProbesDesc_, prom::ValueType::kGauge,
                                    static_cast<double>(scriptProbes()), {})) {
    logger::Errorf("Cannot build metric {}: {}", numProbesDesc_->fqName(), err);
  }
  answerSignal(c);
  recordOutcome(sink, std::chrono::steady_clock::now() - c.begun, c.complete);
  // After the answer, which may have reported lost events; served from 0 on.
  if (errors::Error err = sink.Emit(*lostEventsDesc_, prom::ValueType::kCounter,
                                    static_cast<double>(LostEvents()), {})) {
    logger::Errorf("Cannot build metric {}: {}", lostEventsDesc_->fqName(), err);
  }
}

void Kestrix::answerSignal(Collection& c) {
  // bpftrace's output is read all the time; what came since the last collection (printf lines,
  // the rest of an answer that an earlier collection gave up on) was dropped, not taken for the
  // answer to this collection's signal. This collection listens from before its signal.
  if (size_t dropped = child_.process->TakeDroppedCount()) {
    logger::Debugf("Dropped {} bpftrace output lines that came between collections", dropped);
  }
  bpftrace::OutputDrain::Listening answer = child_.process->Listen();
  c.begun = std::chrono::steady_clock::now();
  if (errors::Error err = child_.process->SendSigusr1()) {
    logger::Errorf("Error sending signal: {}", err);
    return;
  }

  // A bounded wait: a variable bpftrace never prints, or a bpftrace that does not answer, must
  // not hold the lock, and with it every later scrape, for ever.
  readAnswer(c, [&answer](std::chrono::milliseconds wait) { return answer.Next(wait); });
}

errors::Error Kestrix::UseDefinitions(const std::string& scriptPath, const std::string& varDefs,
                                      const bpftrace::DumpEnd& dumpEnd) {
  std::string script = ScriptName(scriptPath);
  errors::Result<VarDefs> vars = parseVarDefs(script, varDefs);
  if (!vars.ok()) return vars.error();
  sync::MutexLock lock(mutex_);
  setDefinitions(std::move(script), std::move(vars).value(), dumpEnd);
  return {};
}

void Kestrix::ReadAnswer(prom::Sink& sink, const LineSource& next) {
  sync::MutexLock lock(mutex_);
  if (!vars_) return;
  Collection c(sink, wanted_.size());
  readAnswer(c, next);
  recordOutcome(sink, std::chrono::steady_clock::now() - c.begun, c.complete);
}

void Kestrix::recordOutcome(const prom::Sink& sink, std::chrono::nanoseconds duration,
                            bool complete) {
  sync::MutexLock lock(outcomeMu_);
  outcomeSink_ = &sink;
  outcome_ = {duration, complete};
}

std::optional<Kestrix::CollectionOutcome> Kestrix::CollectionFor(const prom::Sink& sink) const {
  sync::MutexLock lock(outcomeMu_);
  if (outcomeSink_ != &sink) return std::nullopt;
  return outcome_;
}

Kestrix::BpftraceStats Kestrix::Bpftrace() const {
  // child_ is set by Initialize before any gathering and kept until the collector goes, so it
  // is read without the collection's lock, as Stop reads it.
  const bpftrace::Process* process = child_.process.get();
  if (process == nullptr) return {};
  bpftrace::LineReader::Stats read = process->OutputStats();
  return {.running = process->Running(),
          .startTime = process->StartTime(),
          .readBytes = read.bytes,
          .readLines = read.lines};
}

void Kestrix::readAnswer(Collection& c, const LineSource& next) {
  bpftrace::AnswerDecoder& decoder = *decoder_;
  decoder.Begin();
  int64_t remaining = static_cast<int64_t>(wanted_.size());
  for (bool first = true;; first = false) {
    // The rest of a dump must not be left to the next collection, which would take it for its
    // own answer: with an end mark that comes in every dump, the collection reads up to it.
    const bool toTheEnd = !dumpEnd_.printfMarker.empty() || lastScalarSeen_;
    // Every defined variable seen, and whether this dump ends with the last scalar not known
    // yet (its probe may not have fired): bpftrace writes a whole dump at once, the scalar last,
    // so a short wait tells.
    const bool lookingForEnd = !toTheEnd && remaining <= 0;
    if (lookingForEnd && dumpEnd_.lastScalar.empty()) break;
    // The next line may land where this one lies; a line without data takes this one's.
    if (!first) decoder.ReleaseLine();
    std::chrono::milliseconds wait = lookingForEnd ? kEndMarkWait : lineWait_;
    // A scraper that says when it stops waiting gets what there is by then.
    bool scrapeDeadline = false;
    if (c.deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *c.deadline - std::chrono::steady_clock::now());
      if (left < wait) {
        wait = std::max(left, std::chrono::milliseconds(0));
        scrapeDeadline = true;
      }
    }
    bpftrace::LineRead read = next(wait);
    if (read.status == bpftrace::LineRead::kEnd) break;
    if (read.status == bpftrace::LineRead::kTimedOut) {
      if (!lookingForEnd) warnUnseen(c, scrapeDeadline);
      break;
    }
    const bpftrace::AnswerLine& line = decoder.Decode(read.line, read.padding);
    if (lookingForEnd) {
      // The rest of a dump whose variables are all in: only its end mark matters.
      if (line.endsDump && line.kind == bpftrace::LineKind::kVariables) lastScalarSeen_ = true;
      if (line.kind == bpftrace::LineKind::kLostEvents) AddLostEvents(line.lostEvents);
      if (line.endsDump || line.kind == bpftrace::LineKind::kError) break;
      continue;
    }
    switch (line.kind) {
      case bpftrace::LineKind::kVariables:
        remaining -= exportLine(c, line);
        break;
      case bpftrace::LineKind::kPrintf:
        logger::Infof("bpftrace output: {}", line.printfText);
        break;
      case bpftrace::LineKind::kLostEvents:
        AddLostEvents(line.lostEvents);
        break;
      case bpftrace::LineKind::kDumpEnd:
        break;
      case bpftrace::LineKind::kOtherType:
        logger::Warnf("Unknown output type: {}", line.type);
        break;
      case bpftrace::LineKind::kError:
        logger::Errorf("Cannot parse JSON of line {}: {}", read.line, line.error);
        break;
    }
    if (line.kind == bpftrace::LineKind::kError) break;
    if (line.endsDump && !toTheEnd && line.kind == bpftrace::LineKind::kVariables &&
        remaining == static_cast<int64_t>(wanted_.size())) {
      // The last scalar before any defined variable, while its probe was not known to fire:
      // the end of the dump before, which came after that collection's short look for it. This
      // answer ends with its own.
      lastScalarSeen_ = true;
      continue;
    }
    if (line.endsDump) {
      // Once the last scalar has been seen, its probe runs: every later dump ends with it.
      if (line.kind == bpftrace::LineKind::kVariables) lastScalarSeen_ = true;
      c.complete = true;
      break;
    }
  }
  // The answer was whole when the dump's end came, or else every defined variable did.
  if (remaining <= 0) c.complete = true;
  decoder.End(kKeepBufferBytes);
  warnRepaired(c);
}

void Kestrix::warnUnseen(const Collection& c, bool scrapeDeadline) const {
  std::vector<std::string_view> unseen;
  for (size_t i = 0; i < wanted_.size(); ++i) {
    if (!c.seen[i]) unseen.push_back(wanted_[i].name);
  }
  if (scrapeDeadline) {
    logger::Warnf(
        "The scrape's timeout came while waiting for bpftrace output; variables not seen: {}",
        PrefixedNames(std::move(unseen)));
    return;
  }
  logger::Warnf("Timed out after {} waiting for bpftrace output; variables not seen: {}",
                std::chrono::duration<double>(lineWait_), PrefixedNames(std::move(unseen)));
}

void Kestrix::warnRepaired(const Collection& c) const {
  std::vector<std::string_view> repaired;
  for (size_t i = 0; i < wanted_.size(); ++i) {
    if (c.repaired[i]) repaired.push_back(wanted_[i].name);
  }
  if (repaired.empty()) return;
  logger::Warnf(
      "bpftrace printed text that is not valid UTF-8 in {}: each bad sequence is served as "
      "U+FFFD, and a key that could not be read is left out",
      PrefixedNames(std::move(repaired)));
}

void Kestrix::reportRefused(Collection& c, uint32_t index, const errors::Error& err) {
  if (c.refused[index]) return;
  c.refused[index] = true;
  logger::Errorf("Cannot build metric for @{}: {}", wanted_[index].name, err);
}

}  // namespace kestrix::metrics
