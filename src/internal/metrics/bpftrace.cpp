#include "internal/metrics/bpftrace.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>

#include "pkg/logger/logger.hpp"

namespace kestrix::metrics {

namespace {

using Clock = std::chrono::steady_clock;

// Reading buffers grown for an answer beyond this are given back after the collection; the
// same bound as the line reader's.
constexpr size_t kKeepBufferBytes = size_t{16} * 1024 * 1024;

// The most errors and warnings of a script's own that are logged in a minute.
constexpr std::chrono::minutes kScriptMessageWindow{1};
constexpr int kScriptMessagesPerWindow = 10;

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
                                  std::chrono::milliseconds attachTimeout,
                                  bpftrace::ChildHost* host) {
  errors::Result<bpftrace::ScriptSource> source = bpftrace::ReadScript(scriptPath);
  if (!source.ok()) return source.error();
  const bpftrace::ScriptAnalysis& analysis = source.value().analysis;
  // The child prints what the definitions name; they themselves are checked once it has
  // started, as bpftrace's own errors about the script come first.
  if (errors::Error err =
          child_.Start(source.value(), DefinedNames(varDefs, analysis, settings),
                       {.bpftracePath = bpftracePath,
                        .attachTimeout = attachTimeout,
                        .exited = std::move(exited),
                        .lostEvents = [this](uint64_t events) { AddLostEvents(events); },
                        .host = host})) {
    return err;
  }
  std::string script = ScriptName(scriptPath);
  errors::Result<Definitions> defs = ResolveDefinitions(script, varDefs, analysis, settings);
  if (!defs.ok()) {
    child_.Stop();
    return defs.error();
  }
  if (defs.value().inferred) LogInferred(defs.value());
  for (const std::string& warning : defs.value().warnings) {
    logger::Warnf("Script {}: {}", script, warning);
  }
  sync::MutexLock lock(collectMu_);
  setDefinitions(std::move(script), std::move(defs.value().vars), child_.Current()->asking.marks);
  return {};
}

void Kestrix::StopWhenIdle() {
  sync::MutexLock lock(collectMu_);
  Stop();
}

void Kestrix::setDefinitions(std::string script, VarDefs vars, const bpftrace::DumpMarks& marks) {
  numProbesDesc_.emplace(NewProbesDesc(script));
  lostEventsDesc_.emplace(NewLostEventsDesc(script));
  scriptName_ = script;
  export_.SetDefinitions(std::move(script), std::move(vars), marks.lastScalar);
  reader_.reset();
  (void)readerFor(marks);
}

bpftrace::DumpReader& Kestrix::readerFor(const bpftrace::DumpMarks& marks) {
  if (!reader_ || !(readerMarks_ == marks)) {
    reader_ = std::make_unique<bpftrace::DumpReader>(export_.Wanted(), marks);
    readerMarks_ = marks;
  }
  return *reader_;
}

void Kestrix::Describe(const prom::DescSink& sink) const {
  if (numProbesDesc_) sink(*numProbesDesc_);
  if (lostEventsDesc_) sink(*lostEventsDesc_);
  export_.Describe(sink);
}

void Kestrix::Collect(prom::Sink& sink) {
  BeginCollect(sink);
  (void)EndCollect(sink);
}

void Kestrix::BeginCollect(prom::Sink& sink) {
  collectMu_.lock();
  std::optional<ScriptChild::Running> child = child_.Current();
  if (!child || !export_.HasDefinitions()) {
    logger::Warn("Kestrix not initialized, skipping collection");
    return;
  }
  Pending& pending = pending_.emplace(sink);
  bpftrace::Process& process = *child->process;
  pending.child = std::move(child);
  if (errors::Error err = sink.Emit(*numProbesDesc_, prom::ValueType::kGauge,
                                    static_cast<double>(process.NumProbes()), {})) {
    logger::Errorf("Cannot build metric {}: {}", numProbesDesc_->fqName(), err);
  }
  // bpftrace's output is read all the time; what came since the last collection (printf lines,
  // the rest of an answer that an earlier collection gave up on) was dropped, not taken for the
  // answer to this collection's asking. This collection listens from before it asks.
  if (size_t dropped = process.TakeDroppedCount()) {
    logger::Debugf("Dropped {} bpftrace output lines that came between collections", dropped);
  }
  // A child known to have ended has nothing to answer: its end was told once, when it came, and
  // each scrape after it is not one more failure to log.
  if (!process.Running()) return;
  pending.answer.emplace(process.Listen());
  pending.begun = Clock::now();
  if (errors::Error err = bpftrace::Ask(process, pending.child->asking.way)) {
    logger::Errorf("Error sending signal: {}", err);
    pending.answer.reset();
  }
}

Kestrix::CollectionOutcome Kestrix::EndCollect(prom::Sink& sink) {
  CollectionOutcome outcome;
  if (pending_) {
    bpftrace::Process& process = *pending_->child->process;
    // What bpftrace counts started when it attached its probes: a scraper that knows tells a
    // restart of bpftrace from a drop.
    sink.SetCreated(process.AttachTime());
    if (pending_->answer) {
      // A bounded wait: a variable bpftrace never prints, or a bpftrace that does not answer,
      // must not hold the lock, and with it every later scrape, for ever.
      bpftrace::OutputDrain::Listening& answer = *pending_->answer;
      const bpftrace::Way way = pending_->child->asking.way;
      const AskAgain again{.ask = [&process, way] { (void)bpftrace::Ask(process, way); },
                           .bytesRead = [&process] { return process.OutputStats().bytes; }};
      (void)readerFor(pending_->child->asking.marks);
      outcome = readAnswer(
          sink, pending_->begun, pending_->child->generation,
          [&answer](std::chrono::milliseconds wait) { return answer.Next(wait); }, again);
    }
    // After the answer, which may have reported lost events; served from 0 on.
    if (errors::Error err = sink.Emit(*lostEventsDesc_, prom::ValueType::kCounter,
                                      static_cast<double>(LostEvents()), {})) {
      logger::Errorf("Cannot build metric {}: {}", lostEventsDesc_->fqName(), err);
    }
    sink.SetCreated(std::nullopt);
    pending_.reset();
  }
  collectMu_.unlock();
  return outcome;
}

errors::Error Kestrix::UseDefinitions(const std::string& scriptPath, const std::string& varDefs,
                                      const bpftrace::DumpMarks& marks, std::string_view scriptText,
                                      std::span<const config::MetricSetting> settings) {
  std::string script = ScriptName(scriptPath);
  errors::Result<Definitions> defs =
      ResolveDefinitions(script, varDefs, bpftrace::AnalyzeScript(scriptText), settings);
  if (!defs.ok()) return defs.error();
  sync::MutexLock lock(collectMu_);
  setDefinitions(std::move(script), std::move(defs.value().vars), marks);
  return {};
}

Kestrix::CollectionOutcome Kestrix::ReadAnswer(prom::Sink& sink, const LineSource& next,
                                               const AskAgain& again) {
  sync::MutexLock lock(collectMu_);
  if (!export_.HasDefinitions()) return {};
  return readAnswer(sink, Clock::now(), 0, next, again);
}

std::chrono::milliseconds Kestrix::quietLimit() const {
  return std::max(minQuiet_, std::chrono::ceil<std::chrono::milliseconds>(lastDump_));
}

Kestrix::CollectionOutcome Kestrix::readAnswer(prom::Sink& sink, Clock::time_point begun,
                                               uint64_t generation, const LineSource& next,
                                               const AskAgain& again) {
  using std::chrono::milliseconds;
  bpftrace::DumpReader& reader = *reader_;
  // One bound for the whole answer, not for each line: a script that keeps printing must not
  // keep a collection waiting.
  Clock::time_point deadline = begun + lineWait_;
  const prom::Sink::Deadline scraper = sink.GatherDeadline();
  const bool scrapeDeadline = scraper && *scraper < deadline;
  if (scrapeDeadline) deadline = *scraper;
  const milliseconds quiet = quietLimit();
  reader.Begin(begun, {.deadline = deadline, .quiet = quiet, .mayAskAgain = bool(again.ask)});
  export_.Begin(sink, generation);
  for (;;) {
    const bpftrace::DumpReader::Next step =
        reader.Step(Clock::now(), again.bytesRead ? again.bytesRead() : 0);
    if (step.action == bpftrace::DumpReader::Action::kStop) break;
    if (step.action == bpftrace::DumpReader::Action::kAskAgain) {
      if (!askedAgainLogged_) {
        askedAgainLogged_ = true;
        logger::Warnf(
            "bpftrace's answer went quiet for {} before its end; asking for the dump again "
            "(bpftrace 0.17 to 0.21 give up a dump at a map the script changes while it is "
            "printed)",
            std::chrono::duration<double>(quiet));
      }
      again.ask();
      reader.AskedAgain(Clock::now());
      continue;
    }
    const milliseconds wait = std::chrono::ceil<milliseconds>(step.until - Clock::now());
    bpftrace::LineRead read = next(std::max(wait, milliseconds(0)));
    if (read.status == bpftrace::LineRead::kEnd) {
      reader.SourceEnded();
    } else if (read.status == bpftrace::LineRead::kTimedOut) {
      reader.NothingCame(Clock::now());
    } else {
      handleLine(reader.Feed(read.line, read.padding, Clock::now()), read.line);
      // The next line may land where this one lies; a line without data takes this one's.
      reader.ReleaseLine();
    }
  }
  if (reader.state() == bpftrace::DumpReader::State::kTimedOut) warnUnseen(reader, scrapeDeadline);
  const bool complete = reader.state() == bpftrace::DumpReader::State::kEnded;
  const auto took = Clock::now() - begun;
  if (complete) lastDump_ = took;
  export_.End(reader);
  reader.End(kKeepBufferBytes);
  return {took, complete};
}

void Kestrix::handleLine(const bpftrace::AnswerLine& line, std::string_view text) {
  switch (line.kind) {
    case bpftrace::LineKind::kVariables:
      export_.ExportLine(line);
      break;
    case bpftrace::LineKind::kPrintf:
      logger::Infof("bpftrace output: {}", line.printfText);
      break;
    case bpftrace::LineKind::kScriptMessage:
      logScriptMessage(line);
      break;
    case bpftrace::LineKind::kLostEvents:
      AddLostEvents(line.lostEvents);
      break;
    case bpftrace::LineKind::kDumpBegin:
    case bpftrace::LineKind::kDumpEnd:
      break;
    case bpftrace::LineKind::kOtherType:
      logger::Warnf("Unknown output type: {}", line.type);
      break;
    case bpftrace::LineKind::kError:
      logger::Errorf("Cannot parse JSON of line {}: {}", text, line.error);
      break;
  }
}

void Kestrix::logScriptMessage(const bpftrace::AnswerLine& line) {
  // A probe that fails on every event reports every time: a few a minute are logged, and how many
  // were held back.
  const Clock::time_point now = Clock::now();
  if (now - messagesSince_ >= kScriptMessageWindow) {
    if (messagesHeldBack_ > 0) {
      logger::Warnf("bpftrace script {}: {} more of its messages were not logged", scriptName_,
                    messagesHeldBack_);
    }
    messagesSince_ = now;
    messagesLogged_ = 0;
    messagesHeldBack_ = 0;
  }
  if (messagesLogged_ >= kScriptMessagesPerWindow) {
    ++messagesHeldBack_;
    return;
  }
  ++messagesLogged_;
  if (line.messageLine > 0) {
    logger::Warnf("bpftrace script {}, line {}: {}", scriptName_, line.messageLine, line.message);
  } else {
    logger::Warnf("bpftrace script {}: {}", scriptName_, line.message);
  }
}

void Kestrix::warnUnseen(const bpftrace::DumpReader& reader, bool scrapeDeadline) const {
  std::vector<std::string_view> unseen;
  for (uint32_t i = 0; i < export_.Wanted().size(); ++i) {
    if (!reader.Met(i)) unseen.push_back(export_.NameOf(i));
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

}  // namespace kestrix::metrics
