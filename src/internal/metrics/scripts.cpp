#include "internal/metrics/scripts.hpp"

#include <fmt/chrono.h>

#include <algorithm>
#include <array>

#include "pkg/bpfstats/stats_enabler.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/sys/read_file.hpp"

namespace kestrix::metrics {
namespace {

// The setting's default and the bpftrace package's own are one bound.
static_assert(config::kDefaultAttachTimeout == bpftrace::kDefaultAttachTimeout);

constexpr std::chrono::milliseconds kFirstBackoff{1000};
constexpr std::chrono::milliseconds kLongestBackoff{60000};
// How long a child must have run for its next failure to wait the shortest time again.
constexpr std::chrono::minutes kHealthy{1};
// The shortest time between two warnings that a script's samples were left out of a scrape.
constexpr std::chrono::minutes kLeftOutLogInterval{1};

constexpr const char* kScrapeDurationName = "kestrix_scrape_duration_seconds";
constexpr const char* kScrapeDurationHelp =
    "Duration of this scrape's collection from bpftrace, from its signal to the end of its dump.";
constexpr const char* kScrapeSuccessName = "kestrix_scrape_success";
constexpr const char* kScrapeSuccessHelp =
    "Whether this scrape's collection read bpftrace's whole answer (1) or stopped short (0).";
constexpr const char* kProbesSkippedName = "kestrix_bpftrace_probes_skipped";
constexpr const char* kProbesSkippedHelp =
    "Probes of the script that bpftrace left out because it could not attach them.";
constexpr const char* kCeilingStopsName = "kestrix_bpftrace_ceiling_stops_total";
constexpr const char* kCeilingStopsHelp =
    "Times kestrix stopped the script's bpftrace because its probes took more CPU than its "
    "max_cpu.";
// How often the ceilings' thread reads what each watched child's programs cost.
constexpr std::chrono::seconds kCeilingSample{1};

// What a child's programs cost, as the kernel counts them: the programs only, each map looked at
// once and not walked.
errors::Result<bpfstats::ProcessBpf> ReadPrograms(pid_t pid, const bpfstats::ReadOptions& options) {
  return bpfstats::ReadProcess(pid, options);
}

errors::Result<std::shared_ptr<void>> EnableStats() {
  errors::Result<std::unique_ptr<bpfstats::StatsEnabler>> enabled =
      bpfstats::StatsEnabler::Enable();
  if (!enabled.ok()) return enabled.error();
  return std::shared_ptr<void>(std::move(enabled).value());
}

bool HasCeiling(const config::ScriptSettings& settings) { return settings.maxCpu.has_value(); }

// Whether two settings run the same child: a ceiling that changed applies to the child that runs,
// which goes on.
bool RunsAlike(config::ScriptSettings a, config::ScriptSettings b) {
  a.maxCpu.reset();
  b.maxCpu.reset();
  return a == b;
}

// Hands over one of kestrix's own gauges of a collection, logging a sample the sink refuses.
void EmitFigure(prom::Sink& sink, const prom::Desc& desc, double value,
                std::span<const std::string_view> labels,
                prom::ValueType type = prom::ValueType::kGauge) {
  if (errors::Error err = sink.Emit(desc, type, value, labels)) {
    logger::Errorf("Cannot build metric {}: {}", desc.fqName(), err);
  }
}

// The text of the script at `path`; empty when it cannot be read (then its collector says why).
std::string TextOf(const std::string& path) {
  errors::Result<std::string> text = sys::ReadRegularFile(path, bpftrace::kMaxScriptBytes);
  return text.ok() ? std::move(text).value() : std::string();
}

// Whether the collector's bpftrace reported its probes attached and has not ended: one that ended
// before (a script bpftrace refuses) has failed, however its start went.
bool Attached(const Kestrix& collector) {
  const Kestrix::BpftraceStats child = collector.Bpftrace();
  return child.attachTime.has_value() && child.running;
}

// Why a child that reported its probes is not running: it ended as it started, in bpftrace's own
// words where it said any.
errors::Error EndedAsItStarted(const Kestrix& collector) {
  return errors::Errorf("bpftrace ended as it started{}",
                        bpftrace::ErrorsText(collector.Diagnosis().lastErrors));
}

}  // namespace

Scripts::Scripts(std::chrono::milliseconds lineWait)
    : lineWait_(lineWait),
      readBpf_(ReadPrograms),
      enableStats_(EnableStats),
      scrapeDuration_(kScrapeDurationName, kScrapeDurationHelp, {"script"}),
      scrapeSuccess_(kScrapeSuccessName, kScrapeSuccessHelp, {"script"}),
      probesSkipped_(kProbesSkippedName, kProbesSkippedHelp, {"script"}),
      ceilingStops_(kCeilingStopsName, kCeilingStopsHelp, {"script"}) {}

Scripts::~Scripts() { Stop(); }

errors::Result<std::shared_ptr<Kestrix>> Scripts::startCollector(
    const std::string& bpftracePath, const config::ScriptSettings& script,
    std::chrono::milliseconds attachTimeout) {
  auto collector = std::make_shared<Kestrix>(lineWait_);
  const std::string name = ScriptName(script.path);
  // The child reports its end to the policy, on its own thread. An end that comes before the
  // child has joined the set is held until it joins (join), and dropped if it never does: a
  // reload whose new child fails keeps the one that serves.
  auto exited = [this, name,
                 weak = std::weak_ptr<Kestrix>(collector)](const bpftrace::ChildExit& exit) {
    if (exit.failed) {
      logger::Errorf("Script {}: bpftrace exited: {}", name, exit.Why());
    } else {
      logger::Infof("Script {}: bpftrace exited", name);
    }
    size_t scripts = 0;
    {
      sync::MutexLock lock(setMu_);
      std::shared_ptr<Kestrix> self = weak.lock();
      if (!self) return;
      if (!holds(self.get())) {
        // What a collector gone for good left behind goes first: a held end keeps the whole
        // collector's memory, which it shares a block with.
        std::erase_if(early_, [](const auto& held) { return held.first.expired(); });
        early_.push_back({weak, exit});
        return;
      }
      scripts = children_.size();
    }
    if (policy_) policy_(name, exit, scripts);
  };
  if (!beginStart(collector)) return errors::Errorf("the exporter is stopping");
  errors::Error err = collector->Initialize(bpftracePath, script.path, script.varDefs,
                                            script.metrics, exited, attachTimeout, host_);
  endStart();
  if (err) {
    collector->Stop();
    return err;
  }
  return collector;
}

bool Scripts::beginStart(const std::shared_ptr<Kestrix>& collector) {
  sync::MutexLock lock(workMu_);
  if (stopping_) return false;
  starting_ = collector;
  return true;
}

void Scripts::endStart() {
  sync::MutexLock lock(workMu_);
  starting_.reset();
}

bool Scripts::cancelled() {
  sync::MutexLock lock(workMu_);
  return stopping_;
}

errors::Error Scripts::Start(const std::string& bpftracePath,
                             const std::vector<config::ScriptSettings>& scripts,
                             std::chrono::milliseconds attachTimeout) {
  std::vector<Child> started;
  for (const config::ScriptSettings& script : scripts) {
    std::string text = TextOf(script.path);
    errors::Result<std::shared_ptr<Kestrix>> collector =
        startCollector(bpftracePath, script, attachTimeout);
    if (!collector.ok()) {
      std::vector<std::shared_ptr<Kestrix>> made;
      for (Child& child : started) {
        child.collector->Stop();
        made.push_back(child.collector);
      }
      forgetEarly(made);
      if (scripts.size() == 1) return collector.error();
      return errors::Errorf("{}: {}", script.path, collector.error());
    }
    started.push_back(
        Started(script, ScriptName(script.path), std::move(text), std::move(collector).value()));
  }
  join(std::move(started), attachTimeout);
  thread_ = std::thread([this] { run(); });
  ceilingThread_ = std::thread([this] { watchCeilings(); });
  return {};
}

void Scripts::join(std::vector<Child> next, std::chrono::milliseconds attachTimeout) {
  std::vector<std::pair<std::string, bpftrace::ChildExit>> ended;
  size_t scripts = 0;
  // Before the set changes, so that the first sample of a new ceiling is counted in full.
  holdStats(next);
  {
    sync::MutexLock lock(setMu_);
    children_ = std::move(next);
    attachTimeout_ = attachTimeout;
    scripts = children_.size();
    for (const auto& [weak, exit] : early_) {
      std::shared_ptr<Kestrix> collector = weak.lock();
      if (collector && holds(collector.get())) ended.emplace_back(collector->scriptName(), exit);
    }
    early_.clear();
  }
  if (!policy_) return;
  for (const auto& [name, exit] : ended) policy_(name, exit, scripts);
}

void Scripts::forgetEarly(const std::vector<std::shared_ptr<Kestrix>>& failed) {
  sync::MutexLock lock(setMu_);
  std::erase_if(early_, [&](const auto& held) {
    std::shared_ptr<Kestrix> collector = held.first.lock();
    return !collector || std::find(failed.begin(), failed.end(), collector) != failed.end();
  });
}

errors::Error Scripts::Apply(const std::string& bpftracePath,
                             const std::vector<config::ScriptSettings>& scripts,
                             std::chrono::milliseconds attachTimeout) {
  ApplyJob job{bpftracePath, scripts, attachTimeout, false, {}};
  sync::MutexLock lock(workMu_);
  if (stopping_ || !thread_.joinable()) return errors::Errorf("the exporter is stopping");
  // One application at a time: a second waits for the first.
  while (job_ != nullptr && !stopping_) work_.Wait(lock);
  if (stopping_) return errors::Errorf("the exporter is stopping");
  job_ = &job;
  work_.NotifyAll();
  // The set's thread takes every job handed to it, also after Cancel, and says how it went.
  while (!job.done) work_.Wait(lock);
  return job.result;
}

void Scripts::RestartLater(const std::string& script, const std::string& why) {
  {
    sync::MutexLock lock(setMu_);
    for (Child& child : children_) {
      if (child.name != script || child.down) continue;
      child.down = true;
      child.lastError = why;
      // A child that ran a good while before it failed starts over with the shortest wait.
      if (std::chrono::steady_clock::now() - child.startedAt > kHealthy) {
        child.backoff = kFirstBackoff;
      }
      child.restartAt = std::chrono::steady_clock::now() + child.backoff;
      logger::Errorf("Script {} is down ({}); bpftrace starts again in {}", script, why,
                     std::chrono::duration<double>(child.backoff));
    }
  }
  sync::MutexLock lock(workMu_);
  restartDue_ = true;
  work_.NotifyAll();
}

Scripts::Child Scripts::Started(config::ScriptSettings settings, std::string name, std::string text,
                                std::shared_ptr<Kestrix> collector) {
  return {.settings = std::move(settings),
          .name = std::move(name),
          .text = std::move(text),
          .collector = std::move(collector),
          .backoff = kFirstBackoff,
          .startedAt = std::chrono::steady_clock::now()};
}

void Scripts::Add(std::shared_ptr<Kestrix> collector) {
  sync::MutexLock lock(setMu_);
  const std::string name = collector->scriptName();
  children_.push_back(Started({}, name, {}, std::move(collector)));
}

void Scripts::Cancel() {
  std::shared_ptr<Kestrix> starting;
  {
    sync::MutexLock lock(workMu_);
    stopping_ = true;
    starting = starting_;
    work_.NotifyAll();
  }
  // Its start fails on the set's thread, which then ends its child.
  if (starting) starting->Terminate();
}

void Scripts::Stop() {
  Cancel();
  {
    sync::MutexLock lock(ceilingMu_);
    ceilingStop_ = true;
    ceilingWake_.NotifyAll();
  }
  // Every child is told to end first, so that all of them end within one grace rather than one
  // grace each; the set's thread, if it is starting one, ends that one meanwhile.
  std::vector<Child> children;
  {
    sync::SharedLock lock(setMu_);
    children = children_;
  }
  for (Child& child : children) child.collector->Terminate();
  // The ceilings' thread may be ending a child: it does so within the grace that began above.
  if (ceilingThread_.joinable()) ceilingThread_.join();
  if (thread_.joinable()) thread_.join();
  {
    sync::SharedLock lock(setMu_);
    children = children_;
  }
  for (Child& child : children) child.collector->Terminate();
  for (Child& child : children) child.collector->Stop();
}

void Scripts::run() {
  sync::MutexLock lock(workMu_);
  for (;;) {
    // A job handed over is always done, so that its Apply returns, even once stopping.
    if (job_ != nullptr) {
      ApplyJob* job = job_;
      workMu_.unlock();
      errors::Error result = apply(*job);
      workMu_.lock();
      job->result = std::move(result);
      job->done = true;
      job_ = nullptr;
      work_.NotifyAll();
      continue;
    }
    if (stopping_) return;
    // The next restart that is due, if any.
    std::optional<std::chrono::steady_clock::time_point> next;
    {
      sync::SharedLock set(setMu_);
      for (const Child& child : children_) {
        if (child.down && (!next || child.restartAt < *next)) next = child.restartAt;
      }
    }
    if (next && *next <= std::chrono::steady_clock::now()) {
      workMu_.unlock();
      restartDue();
      workMu_.lock();
      continue;
    }
    restartDue_ = false;
    if (next) {
      work_.WaitUntil(lock, *next);
    } else {
      work_.Wait(lock);
    }
  }
}

void Scripts::restartDue() {
  std::vector<std::pair<std::string, std::shared_ptr<Kestrix>>> due;
  std::chrono::milliseconds attachTimeout{0};
  const auto now = std::chrono::steady_clock::now();
  {
    sync::SharedLock lock(setMu_);
    attachTimeout = attachTimeout_;
    for (const Child& child : children_) {
      if (child.down && child.restartAt <= now) due.emplace_back(child.name, child.collector);
    }
  }
  for (auto& [name, collector] : due) {
    if (!beginStart(collector)) return;
    logger::Infof("Starting bpftrace again for script {}", name);
    errors::Error err = collector->Restart(attachTimeout);
    endStart();
    // A child that ended as it started failed too; its end was not reported while it was down.
    if (!err && !collector->Bpftrace().running) err = EndedAsItStarted(*collector);
    sync::MutexLock lock(setMu_);
    for (Child& child : children_) {
      if (child.collector != collector) continue;
      if (!err) {
        child.down = false;
        ++child.restarts;
        child.startedAt = std::chrono::steady_clock::now();
        logger::Infof("Script {} is up again", name);
        // A child that keeps failing waits longer each time, up to a minute.
        child.backoff = std::min(child.backoff * 2, kLongestBackoff);
      } else {
        child.backoff = std::min(child.backoff * 2, kLongestBackoff);
        child.restartAt = std::chrono::steady_clock::now() + child.backoff;
        child.lastError = err.message();
        logger::Errorf("Script {} could not start again: {}; next try in {}", name, err,
                       std::chrono::duration<double>(child.backoff));
      }
    }
  }
}

errors::Error Scripts::apply(const ApplyJob& job) {
  std::vector<Child> current;
  {
    sync::SharedLock lock(setMu_);
    current = children_;
  }
  // The new set: a script that did not change keeps its child; what changed starts first.
  std::vector<Child> next;
  std::vector<std::shared_ptr<Kestrix>> started;
  // A failed application keeps nothing: its children end, and so do the ends they left.
  auto fail = [&](errors::Error err) {
    for (const std::shared_ptr<Kestrix>& made : started) made->Stop();
    forgetEarly(started);
    if (cancelled()) return errors::Errorf("the exporter is stopping");
    return err;
  };
  for (const config::ScriptSettings& script : job.scripts) {
    std::string text = TextOf(script.path);
    auto same = std::find_if(current.begin(), current.end(), [&](const Child& child) {
      return RunsAlike(child.settings, script) && child.text == text;
    });
    if (same != current.end()) {
      next.push_back(*same);
      next.back().settings = script;
      continue;
    }
    logger::Infof("Reload: starting bpftrace for {}", script.path);
    errors::Result<std::shared_ptr<Kestrix>> collector =
        startCollector(job.bpftracePath, script, job.attachTimeout);
    if (!collector.ok()) return fail(errors::Errorf("{}: {}", script.path, collector.error()));
    started.push_back(collector.value());
    // A child that ended as it started does not replace one that serves.
    if (!Attached(*collector.value())) {
      // Its end is waited for, so that its last words have all been read.
      collector.value()->Stop();
      return fail(errors::Errorf("{}: {}", script.path, EndedAsItStarted(*collector.value())));
    }
    next.push_back(
        Started(script, ScriptName(script.path), std::move(text), std::move(collector).value()));
  }
  // A stop that came meanwhile ends what was started rather than letting it join.
  if (cancelled()) return fail(errors::Errorf("the exporter is stopping"));
  join(next, job.attachTimeout);
  // What went ends only now that what replaces it serves.
  for (const Child& child : current) {
    bool kept = std::any_of(next.begin(), next.end(),
                            [&](const Child& n) { return n.collector == child.collector; });
    if (kept) continue;
    logger::Infof("Reload: stopping bpftrace for {}", child.settings.path);
    child.collector->StopWhenIdle();
  }
  return {};
}

void Scripts::holdStats(const std::vector<Child>& children) {
  const bool wanted = std::any_of(children.begin(), children.end(),
                                  [](const Child& child) { return HasCeiling(child.settings); });
  if (!wanted) {
    ceilingStats_.reset();
    return;
  }
  if (ceilingStats_ || !enableStats_) return;
  errors::Result<std::shared_ptr<void>> held = enableStats_();
  if (!held.ok()) {
    logger::Warnf("The CPU ceilings see no run time and stop nothing: {}", held.error());
    return;
  }
  ceilingStats_ = std::move(held).value();
}

void Scripts::watchCeilings() {
  std::map<std::string, Watched> watched;  // by script
  for (;;) {
    {
      sync::MutexLock lock(ceilingMu_);
      const auto until = std::chrono::steady_clock::now() + kCeilingSample;
      while (!ceilingStop_ && ceilingWake_.WaitUntil(lock, until)) {
      }
      if (ceilingStop_) return;
    }
    sampleCeilings(watched);
  }
}

void Scripts::sampleCeilings(std::map<std::string, Watched>& watched) {
  struct Judged {
    std::string name;
    std::shared_ptr<Kestrix> collector;
    config::CpuCeiling ceiling;
  };
  std::vector<Judged> judged;
  {
    sync::SharedLock lock(setMu_);
    for (const Child& child : children_) {
      if (child.down || !HasCeiling(child.settings)) continue;
      judged.push_back({child.name, child.collector, *child.settings.maxCpu});
    }
  }
  // A script that is down, or has no ceiling any more, starts its next window afresh.
  std::erase_if(watched, [&](const auto& entry) {
    return std::none_of(judged.begin(), judged.end(),
                        [&](const Judged& j) { return j.name == entry.first; });
  });
  for (const Judged& script : judged) {
    const Kestrix::BpftraceStats child = script.collector->Bpftrace();
    if (!child.running || !child.pid || !child.attachTime) {
      watched.erase(script.name);
      continue;
    }
    Watched& watch = watched[script.name];
    if (watch.pid != *child.pid) watch = Watched{.pid = *child.pid};
    // Only the programs' run times count: each map is looked at once, not walked.
    errors::Result<bpfstats::ProcessBpf> read = readBpf_(*child.pid, {.maxKeysPerMap = 0});
    // A read that fails is no measure: the window goes on with the samples around it.
    if (!read.ok()) {
      if (!watch.readFailed) {
        logger::Warnf("Script {}: cannot read what its probes cost, for its CPU ceiling: {}",
                      script.name, read.error());
      }
      watch.readFailed = true;
      continue;
    }
    uint64_t runNanos = 0;
    for (const bpfstats::ProgramStats& program : read.value().programs) {
      runNanos += program.runNanos;
    }
    watch.window.Add(std::chrono::steady_clock::now(), runNanos);
    const std::optional<double> share = watch.window.Share();
    if (!share || *share <= script.ceiling.share) continue;
    watched.erase(script.name);
    stopOverCeiling(script.name, script.collector, *share, script.ceiling);
  }
}

void Scripts::stopOverCeiling(const std::string& name, const std::shared_ptr<Kestrix>& collector,
                              double share, const config::CpuCeiling& ceiling) {
  {
    sync::MutexLock lock(setMu_);
    // A reload may have replaced the script since it was measured.
    auto child = std::find_if(children_.begin(), children_.end(),
                              [&](const Child& c) { return c.collector == collector; });
    if (child == children_.end() || child->down) return;
    ++child->ceilingStops;
  }
  const std::string why =
      fmt::format("over its CPU ceiling: {:.1f}% > {}", share * 100, ceiling.written);
  logger::Warnf("Script {} is stopped, {}", name, why);
  // Ended first, quietly, as a restart ends a child: the restart that follows finds it gone, and
  // the end is not the child's own, which the exit policy would judge.
  collector->EndChild();
  RestartLater(name, why);
}

void Scripts::Collect(prom::Sink& sink) { collectAll(sink); }

void Scripts::collectAll(prom::Sink& sink) {
  // Every child is asked before any is read, so that their dumps come at the same time. Each
  // collector's lock is held from its Begin to its End, across the loops; they are taken in the
  // order of the scripts' names, the same in every gathering whatever the configuration's order.
  // With several scripts each is a part of the gathering of its own, so that a fault in one
  // script's samples leaves that script out of the reply rather than failing the others with it.
  bool parts = false;
  std::vector<Collected> scripts = askAll(sink, parts);
  for (Collected& script : scripts) {
    if (script.down) continue;
    if (parts) sink.SetPart(script.name);
    script.outcome = script.collector->EndCollect(sink);
  }
  if (parts) sink.SetPart(std::nullopt);
  emitFigures(sink, scripts, parts);
}

std::vector<Scripts::Collected> Scripts::askAll(prom::Sink& sink, bool& parts) {
  std::vector<Collected> scripts;
  // The set is held until every child has been asked: a reload that retires a child waits for
  // the collections that asked it (StopWhenIdle), and no later one reaches it.
  sync::SharedLock lock(setMu_);
  parts = children_.size() > 1;
  for (const Child& child : children_) {
    scripts.push_back({.name = child.name,
                       .collector = child.collector,
                       .down = child.down,
                       .ceiling = HasCeiling(child.settings),
                       .ceilingStops = child.ceilingStops});
  }
  std::sort(scripts.begin(), scripts.end(),
            [](const Collected& a, const Collected& b) { return a.name < b.name; });
  for (Collected& script : scripts) {
    if (script.down) continue;
    if (parts) sink.SetPart(script.name);
    script.collector->BeginCollect(sink);
  }
  return scripts;
}

void Scripts::emitFigures(prom::Sink& sink, const std::vector<Collected>& scripts,
                          bool parts) const {
  // Always served, outside every part: a probe left out is what an operator must not miss. A
  // script that is down says what its last child left out.
  for (const Collected& script : scripts) {
    const std::array<std::string_view, 1> labels = {script.name};
    EmitFigure(sink, probesSkipped_, static_cast<double>(script.collector->ProbesSkipped()),
               labels);
    // Only of a script that a ceiling can stop, or has: the reply of one without stays as it was.
    if (script.ceiling || script.ceilingStops > 0) {
      EmitFigure(sink, ceilingStops_, static_cast<double>(script.ceilingStops), labels,
                 prom::ValueType::kCounter);
    }
  }
  if (!scrapeFigures_.load(std::memory_order_relaxed)) return;
  // Outside every part: a script left out of the reply says so here.
  for (const Collected& script : scripts) {
    if (script.down) continue;
    const bool complete = script.outcome.complete && !(parts && sink.PartProblems(script.name));
    const std::array<std::string_view, 1> labels = {script.name};
    EmitFigure(sink, scrapeDuration_,
               std::chrono::duration<double>(script.outcome.duration).count(), labels);
    EmitFigure(sink, scrapeSuccess_, complete ? 1 : 0, labels);
  }
}

void Scripts::Gathered(const prom::Gathering& gathering) {
  if (gathering.merged.empty() && gathering.failedParts.empty()) return;
  std::vector<std::shared_ptr<Kestrix>> collectors;
  {
    sync::SharedLock lock(setMu_);
    for (const Child& child : children_) collectors.push_back(child.collector);
  }
  // A script's samples form the part named after it; with one script, there are no parts.
  auto collectorOf = [&](const std::string& part) -> Kestrix* {
    if (part.empty()) return collectors.size() == 1 ? collectors.front().get() : nullptr;
    for (const std::shared_ptr<Kestrix>& collector : collectors) {
      if (collector->scriptName() == part) return collector.get();
    }
    return nullptr;
  };
  for (const prom::MergedSeries& merged : gathering.merged) {
    if (Kestrix* collector = collectorOf(merged.part)) collector->NoteMerged(merged);
  }
  for (const prom::FailedPart& failed : gathering.failedParts) warnLeftOut(failed);
}

void Scripts::warnLeftOut(const prom::FailedPart& failed) {
  // A fault in a script's samples tends to come back at every scrape: said once a minute.
  const auto now = std::chrono::steady_clock::now();
  sync::MutexLock lock(leftOutMu_);
  auto [at, first] = leftOutLogged_.try_emplace(failed.part, now);
  if (!first && now - at->second < kLeftOutLogInterval) return;
  at->second = now;
  logger::Warnf("Script {} is left out of this scrape, the other scripts are served: {}",
                failed.part, failed.err);
}

bool Scripts::holds(const Kestrix* collector) const {
  return std::any_of(children_.begin(), children_.end(),
                     [&](const Child& child) { return child.collector.get() == collector; });
}

std::vector<Scripts::Member> Scripts::Members() const {
  std::vector<Member> members;
  sync::SharedLock lock(setMu_);
  for (const Child& child : children_) members.push_back({child.collector, child.down});
  return members;
}

std::vector<ScriptReadiness> Scripts::Readiness() const {
  std::vector<ScriptReadiness> scripts;
  sync::SharedLock lock(setMu_);
  for (const Child& child : children_) {
    const Kestrix::BpftraceStats figures = child.collector->Bpftrace();
    ScriptChild::Said said = child.collector->Diagnosis();
    ScriptReadiness r{.name = child.name,
                      .up = !child.down && figures.running && figures.attachTime.has_value(),
                      .probesAttached = figures.probesAttached,
                      .probesSkipped = figures.probesSkipped,
                      .skippedProbes = std::move(said.skippedProbes),
                      .restarts = child.restarts,
                      .lastError = child.lastError};
    // A child that ended on its own and is not marked down yet is down all the same.
    if (r.lastError.empty() && !said.lastErrors.empty()) r.lastError = said.lastErrors.back();
    scripts.push_back(std::move(r));
  }
  std::sort(scripts.begin(), scripts.end(),
            [](const ScriptReadiness& a, const ScriptReadiness& b) { return a.name < b.name; });
  return scripts;
}

size_t Scripts::Size() const {
  sync::SharedLock lock(setMu_);
  return children_.size();
}

std::string Scripts::BpftraceVersion() const {
  sync::SharedLock lock(setMu_);
  return children_.empty() ? std::string("unknown")
                           : children_.front().collector->BpftraceVersion();
}

}  // namespace kestrix::metrics
