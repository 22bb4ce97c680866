#include "internal/metrics/bpftrace.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>

#include "pkg/logger/logger.hpp"

namespace kestrix::metrics {

Kestrix::Kestrix(std::chrono::milliseconds lineWait) : lineWait_(lineWait) {}

Kestrix::~Kestrix() = default;

errors::Error Kestrix::Initialize(const std::string& bpftracePath, const std::string& scriptPath,
                                  const std::string& varDefs) {
  errors::Result<std::unique_ptr<bpftrace::Process>> created =
      bpftrace::NewProcess(bpftracePath, scriptPath);
  if (!created.ok()) return created.error();
  std::unique_ptr<bpftrace::Process> process = std::move(created).value();
  if (errors::Error err = process->Start()) {
    leftRunning_.push_back(std::move(process));
    return err;
  }
  std::string script = ScriptName(scriptPath);
  prom::Desc probesDesc = NewProbesDesc(script);
  errors::Result<VarDefs> vars = parseVarDefs(script, varDefs);
  if (!vars.ok()) {
    leftRunning_.push_back(std::move(process));
    return vars.error();
  }
  std::scoped_lock lock(mutex_);
  numProbesDesc_.emplace(std::move(probesDesc));
  process_ = std::move(process);
  scriptName_ = std::move(script);
  vars_.emplace(std::move(vars).value());
  return {};
}

void Kestrix::Describe(const prom::DescSink& sink) const {
  if (numProbesDesc_) sink(*numProbesDesc_);
  if (!vars_) return;
  for (const auto& [name, def] : *vars_) sink(def.Desc);
}

void Kestrix::Collect(prom::Sink& sink) {
  std::scoped_lock lock(mutex_);
  if (!process_ || !vars_) {
    logger::Warn("Kestrix not initialized, skipping collection");
    return;
  }
  Collection c(sink);
  if (errors::Error err = sink.Emit(*numProbesDesc_, prom::ValueType::kGauge,
                                    static_cast<double>(process_->NumProbes()), {})) {
    logger::Errorf("Cannot build metric {}: {}", numProbesDesc_->fqName(), err);
  }

  bpftrace::LineReader& reader = process_->StdoutScanner();
  // Lines still waiting were printed for an earlier collection that gave up on them (timed
  // out, or did not define what they carry). Read now, they would be taken for the answer to
  // this collection's signal, so they are dropped before the signal goes out.
  if (size_t stale = reader.DiscardPending()) {
    logger::Debugf("Dropped {} stale bpftrace output lines before signalling", stale);
  }
  if (errors::Error err = process_->SendSigusr1()) {
    logger::Errorf("Error sending signal: {}", err);
    return;
  }

  // A bounded wait: a variable bpftrace never prints, or a bpftrace that does not answer, must
  // not hold the lock, and with it every later scrape, for ever.
  readAnswer(c, [&reader, this] { return reader.ReadLine(lineWait_); });
  reader.Trim();
}

errors::Error Kestrix::UseDefinitions(const std::string& scriptPath, const std::string& varDefs) {
  std::string script = ScriptName(scriptPath);
  errors::Result<VarDefs> vars = parseVarDefs(script, varDefs);
  if (!vars.ok()) return vars.error();
  std::scoped_lock lock(mutex_);
  numProbesDesc_.emplace(NewProbesDesc(script));
  scriptName_ = std::move(script);
  vars_.emplace(std::move(vars).value());
  return {};
}

void Kestrix::ReadAnswer(prom::Sink& sink, const LineSource& next) {
  std::scoped_lock lock(mutex_);
  if (!vars_) return;
  Collection c(sink);
  readAnswer(c, next);
}

void Kestrix::readAnswer(Collection& c, const LineSource& next) {
  int64_t remaining = static_cast<int64_t>(vars_->size());
  bpftrace::Output out;
  // The data of a line taken by the fast path, still in the reader's buffer: copied into `out`
  // only when another line is read, which may need it (a line without "data" reuses it) and
  // may move it.
  std::string_view pendingData;
  bool dataPending = false;
  while (remaining > 0) {
    if (dataPending) {
      out.Data.assign(pendingData);
      dataPending = false;
    }
    bpftrace::LineRead read = next();
    if (read.status == bpftrace::LineRead::kEnd) break;
    if (read.status == bpftrace::LineRead::kTimedOut) {
      warnUnseen(c);
      break;
    }
    if (exportDecodedLine(c, read, out, pendingData, remaining)) {
      dataPending = true;
      continue;
    }
    if (errors::Error err = lineDecoder_.DecodeOutput(read.line, out)) {
      logger::Errorf("Cannot parse JSON of line {}: {}", read.line, err);
      break;
    }
    if (out.Type == "printf") {
      logger::Infof("bpftrace output: {}", out.Data);
      continue;
    }
    if (out.Type == "map" || out.Type == "hist") {
      if (errors::Error err = dataDecoder_.DecodeMembers(out.Data, dataMembers_)) {
        logger::Errorf("Cannot parse JSON of line {}: {}", read.line, err);
        break;
      }
      remaining -= exportLine(c);
      continue;
    }
    logger::Warnf("Unknown output type: {}", out.Type);
  }
  trimBuffers();
}

int64_t Kestrix::exportLine(Collection& c) {
  // The line's data is read as a table of names, so a name repeated within one line counts
  // once, with its last value.
  lineVars_.clear();
  for (const bpftrace::JsonMember& member : dataMembers_) {
    if (member.name.empty()) continue;
    auto it = vars_->find(member.name.substr(1));  // drop bpftrace's one-byte prefix
    if (it == vars_->end()) continue;
    auto same = std::find_if(lineVars_.begin(), lineVars_.end(),
                             [&](const LineVar& v) { return v.member == member.name; });
    if (same != lineVars_.end()) {
      same->raw = member.value;
    } else {
      lineVars_.push_back({member.name, it->first, &it->second, member.value});
    }
  }
  for (const LineVar& v : lineVars_) {
    exportVar(c, v.name, *v.def, v.raw);
    if (std::find(c.seen.begin(), c.seen.end(), v.def) == c.seen.end()) c.seen.push_back(v.def);
  }
  return static_cast<int64_t>(lineVars_.size());
}

void Kestrix::warnUnseen(const Collection& c) const {
  std::vector<std::string_view> unseen;
  for (const auto& [name, def] : *vars_) {
    if (std::find(c.seen.begin(), c.seen.end(), &def) == c.seen.end()) unseen.push_back(name);
  }
  std::sort(unseen.begin(), unseen.end());
  std::string names;
  for (std::string_view name : unseen) {
    if (!names.empty()) names.append(", ");
    names.append("@").append(name);
  }
  logger::Warnf("Timed out after {} waiting for bpftrace output; variables not seen: {}",
                std::chrono::duration<double>(lineWait_), names);
}

void Kestrix::reportRefused(Collection& c, std::string_view name, const VarDef& def,
                            const errors::Error& err) {
  if (std::find(c.refused.begin(), c.refused.end(), &def) != c.refused.end()) return;
  c.refused.push_back(&def);
  logger::Errorf("Cannot build metric for @{}: {}", name, err);
}

}  // namespace kestrix::metrics
