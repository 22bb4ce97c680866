// Where the landing page's view of the scripts comes from, and how often: a snapshot costs one
// gathering of the metrics registry (a scrape of every bpftrace child), so it is taken at most
// once per interval, however many pages are open; the requests in between share the last one.
//
//   ScriptsSnapshots snapshots(LiveScripts(scripts, promReg, /*cpuCounted=*/true));
//   std::shared_ptr<const ScriptsView> view = snapshots.Get();
//
// A request that comes while a snapshot is taken gets the one before it at once, if there is
// one; only the first requests of all wait for the first snapshot. Get is safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "internal/metrics/scripts.hpp"
#include "internal/server/landing_page_scripts.hpp"
#include "pkg/prom/registry.hpp"
#include "pkg/sync/cond_var.hpp"
#include "pkg/sync/mutex.hpp"

namespace kestrix::server {

// The least time between two snapshots: an open page asks every few seconds, and any number of
// them cost the host one scrape a second at most.
inline constexpr std::chrono::milliseconds kSnapshotInterval{1000};

class ScriptsSnapshots {
 public:
  using Take = std::function<ScriptsView()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Snapshots made by `take`, at most one per `interval` of `clock`, counted from the end of the
  // one before.
  explicit ScriptsSnapshots(
      Take take, std::chrono::milliseconds interval = kSnapshotInterval,
      Clock clock = [] { return std::chrono::steady_clock::now(); });
  ScriptsSnapshots(const ScriptsSnapshots&) = delete;
  ScriptsSnapshots& operator=(const ScriptsSnapshots&) = delete;

  // The last snapshot if it is younger than the interval or another is being taken, else a new
  // one, taken on the calling thread.
  std::shared_ptr<const ScriptsView> Get();

 private:
  const Take take_;
  const std::chrono::milliseconds interval_;
  const Clock clock_;

  sync::Mutex mu_;
  sync::CondVar taken_;
  std::shared_ptr<const ScriptsView> last_ KESTRIX_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point lastAt_ KESTRIX_GUARDED_BY(mu_){};
  bool taking_ KESTRIX_GUARDED_BY(mu_) = false;
};

// The view of the running scripts: their readiness, each collector's child and variables, the
// histograms of one shared gathering of `registry` (which a scrape under way answers), and, when
// `cpuCounted` (the kernel counts the BPF programs' run time), what each script's programs cost
// since the snapshot before, or since its child started. Both must outlive the take; snapshots
// are taken one at a time.
ScriptsSnapshots::Take LiveScripts(const metrics::Scripts& scripts, prom::Registry& registry,
                                   bool cpuCounted);

}  // namespace kestrix::server
