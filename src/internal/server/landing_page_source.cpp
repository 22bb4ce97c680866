#include "internal/server/landing_page_source.hpp"

#include <map>
#include <optional>
#include <string>

#include "pkg/bpfstats/process_bpf.hpp"

namespace kestrix::server {

namespace {

// The page waits this long at most for the scrape its snapshot makes: longer than a collection
// waits for bpftrace's answer (metrics::kLineWait), so that a slow script still shows.
constexpr std::chrono::seconds kGatherBudget{10};

// What a script's programs had cost at the snapshot before, to tell what they cost since.
struct CpuMark {
  pid_t pid = 0;
  uint64_t runNanos = 0;
  std::chrono::system_clock::time_point at{};
};

// The run time of every BPF program child `pid` holds, in nanoseconds; none when it cannot be
// read (the child ended meanwhile).
std::optional<uint64_t> RunNanos(const metrics::Scripts& scripts, pid_t pid) {
  // Only the programs count here: each map is looked at once, not walked.
  errors::Result<bpfstats::ProcessBpf> read = scripts.ReadBpf(pid, {.maxKeysPerMap = 0});
  if (!read.ok()) return std::nullopt;
  uint64_t nanos = 0;
  for (const bpfstats::ProgramStats& program : read.value().programs) nanos += program.runNanos;
  return nanos;
}

// The share of one CPU, in percent, that the programs of `child` took since `marks` last saw
// the same child, or since it started; none when it cannot be told.
std::optional<double> CpuPercent(const metrics::Scripts& scripts,
                                 const metrics::Kestrix::BpftraceStats& child,
                                 const std::string& script, std::map<std::string, CpuMark>& marks,
                                 std::chrono::system_clock::time_point now) {
  if (!child.pid || !child.startTime) return std::nullopt;
  const std::optional<uint64_t> nanos = RunNanos(scripts, *child.pid);
  if (!nanos) return std::nullopt;
  CpuMark since{.pid = *child.pid, .runNanos = 0, .at = *child.startTime};
  if (auto it = marks.find(script); it != marks.end() && it->second.pid == *child.pid) {
    since = it->second;
  }
  marks[script] = {.pid = *child.pid, .runNanos = *nanos, .at = now};
  const double wall = std::chrono::duration<double, std::nano>(now - since.at).count();
  if (wall <= 0 || *nanos < since.runNanos) return std::nullopt;
  return 100.0 * static_cast<double>(*nanos - since.runNanos) / wall;
}

}  // namespace

ScriptsSnapshots::ScriptsSnapshots(Take take, std::chrono::milliseconds interval, Clock clock)
    : take_(std::move(take)), interval_(interval), clock_(std::move(clock)) {}

std::shared_ptr<const ScriptsView> ScriptsSnapshots::Get() {
  {
    sync::MutexLock lock(mu_);
    while (true) {
      if (last_ && (taking_ || clock_() - lastAt_ < interval_)) return last_;
      if (!taking_) break;
      taken_.Wait(lock);  // the very first snapshot, which another request takes
    }
    taking_ = true;
  }
  // Taken without the lock: the requests that come meanwhile get the snapshot before.
  auto view = std::make_shared<const ScriptsView>(take_());
  sync::MutexLock lock(mu_);
  last_ = view;
  lastAt_ = clock_();
  taking_ = false;
  taken_.NotifyAll();
  return view;
}

ScriptsSnapshots::Take LiveScripts(const metrics::Scripts& scripts, prom::Registry& registry,
                                   bool cpuCounted) {
  auto marks = std::make_shared<std::map<std::string, CpuMark>>();
  return [&scripts, &registry, cpuCounted, marks] {
    prom::Registry::SharedGathering shared =
        registry.GatherShared(std::chrono::steady_clock::now() + kGatherBudget);
    const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    // The members hold their collectors, and so the definitions the facts point into, until
    // the view is made.
    const std::vector<metrics::Scripts::Member> members = scripts.Members();
    std::vector<ScriptFacts> facts;
    facts.reserve(members.size());
    for (const metrics::Scripts::Member& member : members) {
      const metrics::Kestrix& kestrix = *member.collector;
      const metrics::Kestrix::BpftraceStats child = kestrix.Bpftrace();
      ScriptFacts fact{.name = kestrix.scriptName(),
                       .started = child.startTime,
                       .variables = kestrix.Variables()};
      if (cpuCounted) fact.cpuPercent = CpuPercent(scripts, child, fact.name, *marks, now);
      facts.push_back(std::move(fact));
    }
    return ViewScripts(scripts.Readiness(), facts, shared.gathering.get(), now, cpuCounted);
  };
}

}  // namespace kestrix::server
