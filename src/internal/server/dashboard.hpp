// The Grafana dashboard of a configuration (--config.dashboard): a row per script with its
// health (bpftrace up, its probes attached and left out, events lost, the scrape's duration, the
// probes' share of a CPU), then a panel per served variable that fits its kind: counters as
// rates by their labels, histograms as a heatmap and their quantiles, gauges as they are, stats
// as their _count and _sum. Every query selects the dashboard's `instance` variable; the
// datasource is its `datasource` variable, so that one file imports into any Grafana (9 or
// later).
//
//   std::vector<DashboardScript> scripts = {{.name = "syscalls", .variables = {...}}};
//   std::string json = MakeDashboard(scripts);   // indented, ending with a line feed
//
// The queries are those docs/metrics.md gives for each kind, with names as Prometheus stores
// them when kestrix's default escaping applies (underscores). Pure functions over values; safe
// from any thread.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "internal/metrics/metrics.hpp"

namespace kestrix::server {

// The dashboard's title and uid: one file per configuration, which an import replaces.
inline constexpr const char* kDashboardTitle = "kestrix";
inline constexpr const char* kDashboardUid = "kestrix";

// A served variable, with its name as the script writes it (without "@"; empty for "@").
struct DashboardVariable {
  std::string name;
  metrics::VarDef def;
};

// One script's part of the dashboard.
struct DashboardScript {
  std::string name;  // as its metrics carry it: bpftrace_<name>_..., script="<name>"
  std::vector<DashboardVariable> variables;  // in the order their panels come
};

// The dashboard as Grafana's JSON model (schema version 36), indented by two spaces.
std::string MakeDashboard(std::span<const DashboardScript> scripts);

// The script's definitions in `order` (variable names without "@"; those not in `defs` are
// passed over), as the dashboard's part of it.
DashboardScript DashboardScriptOf(const std::string& scriptName, const metrics::Definitions& defs,
                                  std::span<const std::string> order);

}  // namespace kestrix::server
