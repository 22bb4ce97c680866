// What the landing page shows of the scripts: a record of each script (whether it serves, its
// probes, restarts, child's start, last error, what its probes cost) and of each variable it
// serves (kind, metric name, labels, and a histogram's current buckets as bars), with its two
// renderings: the HTML the page is served with, and the JSON document ("/-/scripts") that the
// page's own script fetches to redraw itself.
//
//   ScriptsView view = ViewScripts(scripts.Readiness(), facts, &gathering, now);
//   std::string html;
//   AppendScriptsHtml(html, view);   // the table and the variables, every outside text escaped
//   std::string json = ScriptsJson(view);
//
// Script names, paths, error texts, label names and values come from outside (a user's script,
// a process, the kernel): both renderings escape every one of them, so that a "<script>" in a
// map's key or an error text stays text. Pure functions over plain values: safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/export.hpp"
#include "internal/metrics/scripts.hpp"
#include "pkg/prom/gathering.hpp"

namespace kestrix::server {

// The most series of one histogram the page draws: a keyed histogram's others are counted only.
inline constexpr size_t kMaxHistogramSeries = 8;

// One bucket of a histogram: the samples at most `upperBound` and above the bucket before (not
// cumulative); the last bar, without a bound, holds those above every bound.
struct HistogramBar {
  std::optional<double> upperBound{};
  uint64_t count = 0;
};

struct HistogramSeries {
  std::vector<std::pair<std::string, std::string>> labels{};  // name and value, in label order
  std::vector<HistogramBar> bars{};
  uint64_t count = 0;  // every sample
};

struct VariableView {
  std::string name{};  // without "@"
  std::string kind{};  // as a definition writes it: "countermap", "hist", "gauge"...
  std::string metric{};
  std::vector<std::string> labels{};
  bool histogram = false;
  // Histograms: the series the gathering held (at most kMaxHistogramSeries), and how many more.
  std::vector<HistogramSeries> series{};
  size_t moreSeries = 0;
};

struct ScriptView {
  std::string name{};
  bool up = false;
  int64_t probesAttached = 0;
  int64_t probesSkipped = 0;
  std::vector<std::string> skippedProbes{};  // the first of them by name
  int64_t restarts = 0;
  std::optional<std::chrono::system_clock::time_point> started{};  // of its current child
  std::string lastError{};
  // What its probes' BPF programs cost, in percent of one CPU; none when it is not known.
  std::optional<double> cpuPercent{};
  std::vector<VariableView> variables{};
};

struct ScriptsView {
  std::chrono::system_clock::time_point taken{};
  // Whether the kernel counts the programs' run time (kestrix's own metrics on), so that a CPU
  // share can be known at all.
  bool cpuCounted = false;
  // Why the histograms are missing, when the gathering failed; empty when it did not.
  std::string gatherError{};
  std::vector<ScriptView> scripts{};
};

// What a script's collector tells beside its readiness.
struct ScriptFacts {
  std::string name{};
  std::optional<std::chrono::system_clock::time_point> started{};
  std::vector<metrics::VariableExport::Served> variables{};
  std::optional<double> cpuPercent{};
};

// The variables of one script as a view: each definition, and for a histogram the series of
// its family in `gathering` (none without one).
std::vector<VariableView> ViewVariables(std::span<const metrics::VariableExport::Served> variables,
                                        const prom::Gathering* gathering);

// The view of every script of `readiness` (in its order), with the facts of the one of the same
// name.
ScriptsView ViewScripts(const std::vector<metrics::ScriptReadiness>& readiness,
                        const std::vector<ScriptFacts>& facts, const prom::Gathering* gathering,
                        std::chrono::system_clock::time_point taken, bool cpuCounted);

// "2024-05-01 12:00:03 UTC".
std::string FormatTime(std::chrono::system_clock::time_point when);

// The table of the scripts and, per script, its variables, as HTML to put in the page's body.
void AppendScriptsHtml(std::string& out, const ScriptsView& view);

// The same as one JSON object, safe inside HTML too (see utf8::kJsonInHtml), with a line feed.
std::string ScriptsJson(const ScriptsView& view);

}  // namespace kestrix::server
