#include "internal/metrics/bpftrace.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "pkg/bpftrace/wake.hpp"
#include "pkg/logger/logger.hpp"

namespace kestrix::metrics {

namespace {

// Reading buffers grown for an answer beyond this are given back after the collection; the
// same bound as the line reader's.
constexpr size_t kKeepBufferBytes = size_t{16} * 1024 * 1024;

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

// Says once what the exporter serves of the script's own variables, and what it leaves out.
void LogInferred(const Definitions& defs) {
  VarDefs inferred;
  for (const auto& [name, def] : defs.vars) {
    if (def.Inferred) inferred.emplace(name, def);
  }
  logger::Infof("Serving the script's variables as read from it: {}",
                inferred.empty() ? "none" : FormatDefinitions(inferred));
  if (defs.leftOut.empty()) return;
  std::string text;
  for (const LeftOut& out : defs.leftOut) {
    if (!text.empty()) text.append("; ");
    fmt::format_to(std::back_inserter(text), "@{} ({})", out.name, out.reason);
  }
  logger::Infof("Left out of the script's variables: {}", text);
}

}  // namespace

Kestrix::Kestrix(std::chrono::milliseconds lineWait, std::chrono::milliseconds minQuiet)
    : lineWait_(lineWait), minQuiet_(minQuiet) {}

Kestrix::~Kestrix() = default;

errors::Error Kestrix::Initialize(const std::string& bpftracePath, const std::string& scriptPath,
                                  const std::string& varDefs,
                                  std::span<const config::MetricSetting> settings,
                                  bpftrace::ExitHook exited,
                                  std::chrono::milliseconds attachTimeout) {
  bpftracePath_ = bpftracePath;
  exited_ = std::move(exited);
  attachTimeout_ = attachTimeout;
  // bpftrace runs a copy of the script that marks every dump, in the way its version
  // understands; the definitions themselves are checked once bpftrace has started.
  const std::optional<bpftrace::Version> version = DetectVersion(bpftracePath);
  if (version) bpftraceVersion_ = version->text;
  errors::Result<bpftrace::ScriptSource> source = bpftrace::ReadScript(scriptPath);
  if (!source.ok()) return source.error();
  const bpftrace::ScriptAnalysis& analysis = source.value().analysis;
  Child child;
  errors::Result<std::unique_ptr<bpftrace::PreparedScript>> prepared =
      bpftrace::PreparedScript::Write(source.value(), DefinedNames(varDefs, analysis, settings),
                                      version, ::getpid());
  if (!prepared.ok()) return prepared.error();
  child.script = std::move(prepared).value();
  for (const std::string& name : child.script->Unused()) {
    logger::Warnf("The script does not name @{}: the variable never has a value", name);
  }

  errors::Result<std::unique_ptr<bpftrace::Process>> created =
      bpftrace::NewProcess(bpftracePath, child.script->Path(), child.script->IncludeDir());
  if (!created.ok()) return created.error();
  child.process = std::move(created).value();
  // A child of a failed call is ended at once: nothing would ever read it, and a collector that
  // keeps nothing of a failed call costs nothing however often a reload fails.
  if (errors::Error err = startChild(child, attachTimeout_)) {
    child.process->End();
    return err;
  }
  std::string script = ScriptName(scriptPath);
  errors::Result<Definitions> defs = ResolveDefinitions(script, varDefs, analysis, settings);
  if (!defs.ok()) {
    child.process->End();
    return defs.error();
  }
  if (defs.value().inferred) LogInferred(defs.value());
  sync::MutexLock lock(mutex_);
  sync::MutexLock childLock(childMu_);
  const bpftrace::DumpMarks marks = child.script->Marks();
  child_ = std::move(child);
  setDefinitions(std::move(script), std::move(defs.value().vars), marks);
  return {};
}

errors::Error Kestrix::startChild(Child& child, std::chrono::milliseconds attachTimeout) {
  {
    sync::MutexLock lock(childMu_);
    if (stopped_) return errors::Errorf("the collector has stopped");
    starting_ = child.process.get();
  }
  // Lines that come between collections are dropped, but the events they report lost count.
  auto dropped = [this](std::string_view line) {
    if (std::optional<uint64_t> lost = bpftrace::LostEvents(line)) AddLostEvents(*lost);
  };
  errors::Error err =
      child.process->Start(dropped, child.script->AddedProbes(), exited_, attachTimeout);
  sync::MutexLock lock(childMu_);
  starting_ = nullptr;
  return err;
}

errors::Error Kestrix::Restart(std::optional<std::chrono::milliseconds> attachTimeout) {
  Child child;
  {
    sync::MutexLock lock(childMu_);
    if (stopped_) return errors::Errorf("the collector has stopped");
    if (!child_.script) return errors::Errorf("the collector was never initialised");
    if (child_.process && child_.process->Running()) {
      return errors::Errorf("bpftrace still runs");
    }
    child.script = child_.script;
  }
  errors::Result<std::unique_ptr<bpftrace::Process>> created =
      bpftrace::NewProcess(bpftracePath_, child.script->Path(), child.script->IncludeDir());
  if (!created.ok()) return created.error();
  child.process = std::move(created).value();
  if (errors::Error err = startChild(child, attachTimeout.value_or(attachTimeout_))) {
    child.process->End();
    return err;
  }
  // The one before has ended: what it was counting starts afresh with the new one.
  sync::MutexLock lock(mutex_);
  sync::MutexLock childLock(childMu_);
  if (stopped_) {
    child.process->End();
    return errors::Errorf("the collector has stopped");
  }
  std::swap(child_, child);
  bounds_.assign(wanted_.size(), {});
  held_.clear();
  return {};
}

void Kestrix::Stop() {
  // Without the collection's lock: a collection waiting for bpftrace's answer ends once bpftrace
  // has gone.
  sync::MutexLock lock(childMu_);
  stopped_ = true;
  // A start under way ends on its own thread, which then ends its child.
  if (starting_ != nullptr) starting_->Terminate();
  if (child_.process) child_.process->End();
}

void Kestrix::Terminate() {
  sync::MutexLock lock(childMu_);
  stopped_ = true;
  if (starting_ != nullptr) starting_->Terminate();
  if (child_.process) child_.process->Terminate();
}

void Kestrix::StopWhenIdle() {
  sync::MutexLock lock(mutex_);
  Stop();
}

int64_t Kestrix::scriptProbes() const { return child_.process->NumProbes(); }

void Kestrix::setDefinitions(std::string script, VarDefs vars, const bpftrace::DumpMarks& marks) {
  numProbesDesc_.emplace(NewProbesDesc(script));
  lostEventsDesc_.emplace(NewLostEventsDesc(script));
  scriptName_ = std::move(script);
  vars_.emplace(std::move(vars));
  marks_ = marks;
  // The last scalar only marks the end of a dump: it is never served, nor waited for.
  wanted_.clear();
  std::vector<bpftrace::WantedVar> wanted;
  for (const auto& [name, def] : *vars_) {
    if (!marks_.lastScalar.empty() && name == marks_.lastScalar) continue;
    wanted_.push_back({name, &def});
    wanted.push_back({name, def.VarType, def.Inferred});
  }
  bounds_.assign(wanted_.size(), {});
  unreadableLogged_.assign(wanted_.size(), false);
  keyStates_.assign(wanted_.size(), {});
  for (const Wanted& w : wanted_) {
    for (resolve::Decoder decoder : w.def->Key.decoders) {
      if (decoder == resolve::Decoder::kCgroup && !cgroups_) {
        cgroups_ = std::make_unique<resolve::CgroupResolver>();
      }
      if (decoder == resolve::Decoder::kUid && !users_) {
        users_ = std::make_unique<resolve::UserNames>();
      }
    }
  }
  publishKeys();
  held_.clear();
  otherForms_.clear();
  reader_ = std::make_unique<bpftrace::DumpReader>(wanted, marks_);
}

void Kestrix::Describe(const prom::DescSink& sink) const {
  if (numProbesDesc_) sink(*numProbesDesc_);
  if (lostEventsDesc_) sink(*lostEventsDesc_);
  if (!vars_) return;
  for (const auto& [name, def] : *vars_) sink(def.Desc);
}

void Kestrix::Collect(prom::Sink& sink) {
  BeginCollect(sink);
  EndCollect(sink);
}

void Kestrix::BeginCollect(prom::Sink& sink) {
  mutex_.lock();
  if (!child_.process || !vars_) {
    logger::Warn("Kestrix not initialized, skipping collection");
    recordOutcome(sink, {}, false);
    return;
  }
  Pending& pending = pending_.emplace(sink, wanted_.size());
  if (errors::Error err = sink.Emit(*numProbesDesc_, prom::ValueType::kGauge,
                                    static_cast<double>(scriptProbes()), {})) {
    logger::Errorf("Cannot build metric {}: {}", numProbesDesc_->fqName(), err);
  }
  // bpftrace's output is read all the time; what came since the last collection (printf lines,
  // the rest of an answer that an earlier collection gave up on) was dropped, not taken for the
  // answer to this collection's signal. This collection listens from before its signal.
  if (size_t dropped = child_.process->TakeDroppedCount()) {
    logger::Debugf("Dropped {} bpftrace output lines that came between collections", dropped);
  }
  // A child known to have ended has nothing to answer: its end was told once, when it came, and
  // each scrape after it is not one more failure to log.
  if (!child_.process->Running()) return;
  pending.answer.emplace(child_.process->Listen());
  pending.c.begun = std::chrono::steady_clock::now();
  if (!signal(*child_.process)) pending.answer.reset();
}

bool Kestrix::signal(bpftrace::Process& process) {
  if (errors::Error err = process.SendSigusr1()) {
    logger::Errorf("Error sending signal: {}", err);
    return false;
  }
  // bpftrace looks at the signal when its poll returns: the wake probe's line returns it now.
  if (!marks_.wakeMarker.empty()) bpftrace::Wake();
  return true;
}

void Kestrix::EndCollect(prom::Sink& sink) {
  if (pending_) {
    Collection& c = pending_->c;
    // What bpftrace counts started when it attached its probes: a scraper that knows tells a
    // restart of bpftrace from a drop.
    sink.SetCreated(child_.process->AttachTime());
    if (pending_->answer) {
      // A bounded wait: a variable bpftrace never prints, or a bpftrace that does not answer,
      // must not hold the lock, and with it every later scrape, for ever.
      bpftrace::OutputDrain::Listening& answer = *pending_->answer;
      bpftrace::Process& process = *child_.process;
      const AskAgain again{.ask = [this, &process] { signal(process); },
                           .bytesRead = [&process] { return process.OutputStats().bytes; }};
      readAnswer(
          c, [&answer](std::chrono::milliseconds wait) { return answer.Next(wait); },
          marks_.HasEnd() ? again : AskAgain{});
    }
    recordOutcome(sink, std::chrono::steady_clock::now() - c.begun, c.complete);
    // After the answer, which may have reported lost events; served from 0 on.
    if (errors::Error err = sink.Emit(*lostEventsDesc_, prom::ValueType::kCounter,
                                      static_cast<double>(LostEvents()), {})) {
      logger::Errorf("Cannot build metric {}: {}", lostEventsDesc_->fqName(), err);
    }
    sink.SetCreated(std::nullopt);
    pending_.reset();
  }
  mutex_.unlock();
}

errors::Error Kestrix::UseDefinitions(const std::string& scriptPath, const std::string& varDefs,
                                      const bpftrace::DumpMarks& marks, std::string_view scriptText,
                                      std::span<const config::MetricSetting> settings) {
  std::string script = ScriptName(scriptPath);
  errors::Result<Definitions> defs =
      ResolveDefinitions(script, varDefs, bpftrace::AnalyzeScript(scriptText), settings);
  if (!defs.ok()) return defs.error();
  sync::MutexLock lock(mutex_);
  setDefinitions(std::move(script), std::move(defs.value().vars), marks);
  return {};
}

void Kestrix::ReadAnswer(prom::Sink& sink, const LineSource& next, const AskAgain& again) {
  sync::MutexLock lock(mutex_);
  if (!vars_) return;
  Collection c(sink, wanted_.size());
  readAnswer(c, next, again);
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
  // Under childMu_ rather than the collection's lock, so that it never waits for a collection.
  sync::MutexLock lock(childMu_);
  const bpftrace::Process* process = child_.process.get();
  if (process == nullptr) return {};
  bpftrace::LineReader::Stats read = process->OutputStats();
  return {.running = process->Running(),
          .pid = process->Pid(),
          .startTime = process->StartTime(),
          .attachTime = process->AttachTime(),
          .readBytes = read.bytes,
          .readLines = read.lines};
}

std::chrono::milliseconds Kestrix::quietLimit() const {
  return std::max(minQuiet_, std::chrono::ceil<std::chrono::milliseconds>(lastDump_));
}

void Kestrix::readAnswer(Collection& c, const LineSource& next, const AskAgain& again) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  bpftrace::DumpReader& reader = *reader_;
  reader.Begin();
  // One bound for the whole answer, not for each line: a script that keeps printing must not
  // keep a collection waiting.
  auto deadline = c.begun + lineWait_;
  const bool scrapeDeadline = c.deadline && *c.deadline < deadline;
  if (scrapeDeadline) deadline = *c.deadline;
  // Whether the answer may still be asked for again, and since when it has been quiet.
  bool mayAskAgain = static_cast<bool>(again.ask);
  const milliseconds quiet = quietLimit();
  auto heardAt = c.begun;
  uint64_t bytesHeard = mayAskAgain ? again.bytesRead() : 0;
  using State = bpftrace::DumpReader::State;
  for (bool first = true; reader.state() == State::kWaiting || reader.state() == State::kReading;
       first = false) {
    // The next line may land where this one lies; a line without data takes this one's.
    if (!first) reader.ReleaseLine();
    auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (mayAskAgain)
      left = std::min(left, std::chrono::ceil<milliseconds>(heardAt + quiet - Clock::now()));
    bpftrace::LineRead read = next(std::max(left, milliseconds(0)));
    if (read.status == bpftrace::LineRead::kEnd) break;
    if (read.status == bpftrace::LineRead::kTimedOut) {
      const auto now = Clock::now();
      if (now >= deadline || !mayAskAgain) {
        warnUnseen(scrapeDeadline);
        break;
      }
      // Bytes of a long line still coming in are no silence.
      if (const uint64_t bytes = again.bytesRead(); bytes != bytesHeard) {
        bytesHeard = bytes;
        heardAt = now;
      } else if (now >= heardAt + quiet) {
        if (!askedAgainLogged_) {
          askedAgainLogged_ = true;
          logger::Warnf(
              "bpftrace's answer went quiet for {} before its end; asking for the dump again "
              "(bpftrace 0.17 to 0.21 give up a dump at a map the script changes while it is "
              "printed)",
              std::chrono::duration<double>(quiet));
        }
        again.ask();
        mayAskAgain = false;
      }
      continue;
    }
    heardAt = Clock::now();
    handleLine(c, reader.Feed(read.line, read.padding), read.line);
  }
  c.complete = reader.state() == State::kEnded;
  if (c.complete) {
    lastDump_ = Clock::now() - c.begun;
    noteHeld();
  }
  publishKeys();
  reader.End(kKeepBufferBytes);
  warnRepaired(c);
}

void Kestrix::publishKeys() {
  std::vector<KeyCounts> counts;
  sync::MutexLock lock(keysMu_);
  merged_.resize(wanted_.size());
  mergedLogged_.resize(wanted_.size());
  for (size_t i = 0; i < wanted_.size(); ++i) {
    const VarDef& def = *wanted_[i].def;
    if (!def.IsMap()) continue;
    counts.push_back({std::string(wanted_[i].name), def.MaxSeries > 0, !def.Key.fields.empty(),
                      keyStates_[i].dropped, keyStates_[i].unsplit, merged_[i]});
  }
  std::sort(counts.begin(), counts.end(),
            [](const KeyCounts& a, const KeyCounts& b) { return a.variable < b.variable; });
  keyCounts_ = std::move(counts);
}

std::vector<Kestrix::KeyCounts> Kestrix::Keys() const {
  sync::MutexLock lock(keysMu_);
  return keyCounts_;
}

void Kestrix::NoteMerged(const prom::MergedSeries& merged) {
  // wanted_ is set with the definitions, before any gathering.
  auto variable = std::find_if(wanted_.begin(), wanted_.end(), [&](const Wanted& w) {
    return w.def->Desc.fqName() == merged.family;
  });
  if (variable == wanted_.end()) return;
  const size_t index = static_cast<size_t>(variable - wanted_.begin());
  sync::MutexLock lock(keysMu_);
  if (index >= merged_.size()) return;
  merged_[index] += merged.series;
  for (KeyCounts& counts : keyCounts_) {
    if (counts.variable == variable->name) counts.merged = merged_[index];
  }
  if (mergedLogged_[index]) return;
  mergedLogged_[index] = true;
  logger::Warnf("Keys of @{} give one label set, {{{}}}, which a scrape can serve only once: {}",
                variable->name, merged.example,
                merged.rule == prom::Alike::kKeepLast ? "the value printed last is served"
                                                      : "their values are summed into one series");
}

void Kestrix::MarkLeftOut(const prom::Sink& sink) {
  sync::MutexLock lock(outcomeMu_);
  if (outcomeSink_ == &sink) outcome_.complete = false;
}

void Kestrix::noteHeld() {
  std::vector<bool> held(wanted_.size());
  for (size_t i = 0; i < wanted_.size(); ++i) held[i] = reader_->Met(static_cast<uint32_t>(i));
  if (held == held_) return;
  held_ = std::move(held);
  std::vector<std::string_view> names;
  for (size_t i = 0; i < wanted_.size(); ++i) {
    if (held_[i]) names.push_back(wanted_[i].name);
  }
  logger::Debugf("bpftrace's dump holds: {}", names.empty() ? "nothing" : PrefixedNames(names));
}

void Kestrix::handleLine(Collection& c, const bpftrace::AnswerLine& line, std::string_view text) {
  switch (line.kind) {
    case bpftrace::LineKind::kVariables:
      exportLine(c, line);
      break;
    case bpftrace::LineKind::kPrintf:
      logger::Infof("bpftrace output: {}", line.printfText);
      break;
    case bpftrace::LineKind::kScriptMessage:
      if (line.messageLine > 0) {
        logger::Warnf("bpftrace script {}, line {}: {}", scriptName_, line.messageLine,
                      line.message);
      } else {
        logger::Warnf("bpftrace script {}: {}", scriptName_, line.message);
      }
      break;
    case bpftrace::LineKind::kLostEvents:
      AddLostEvents(line.lostEvents);
      break;
    case bpftrace::LineKind::kDumpBegin:
    case bpftrace::LineKind::kDumpEnd:
    case bpftrace::LineKind::kWake:
      break;
    case bpftrace::LineKind::kOtherType:
      logger::Warnf("Unknown output type: {}", line.type);
      break;
    case bpftrace::LineKind::kError:
      logger::Errorf("Cannot parse JSON of line {}: {}", text, line.error);
      break;
  }
}

void Kestrix::warnUnseen(bool scrapeDeadline) const {
  std::vector<std::string_view> unseen;
  for (size_t i = 0; i < wanted_.size(); ++i) {
    if (!reader_->Met(static_cast<uint32_t>(i))) unseen.push_back(wanted_[i].name);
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
