#include "internal/server/landing_page_scripts.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "pkg/bpftrace/diagnostics.hpp"
#include "pkg/utf8/quote.hpp"

namespace kestrix::server {

namespace {

constexpr std::string_view kGaugeKind = "gauge";
constexpr std::string_view kUnknown = "unknown";
constexpr std::string_view kNone = "\xe2\x80\x94";  // an em dash: nothing to show

const prom::Family* FindFamily(const prom::Gathering& gathering, std::string_view name) {
  auto it = std::lower_bound(
      gathering.families.begin(), gathering.families.end(), name,
      [](const prom::Family& f, std::string_view n) { return std::string_view(f.name) < n; });
  if (it == gathering.families.end() || it->name != name) return nullptr;
  return &*it;
}

// One series' buckets, each holding its own samples rather than those of every bucket below.
HistogramSeries SeriesOf(const prom::Gathering& gathering, const prom::Family& family,
                         const prom::Sample& sample) {
  HistogramSeries series{.count = sample.count};
  for (size_t i = 0; i < family.labelNames.size(); ++i) {
    series.labels.emplace_back(family.labelNames[i], std::string(gathering.LabelValue(sample, i)));
  }
  uint64_t below = 0;
  for (const prom::Bucket& bucket : gathering.Buckets(sample)) {
    const uint64_t cumulative = std::max(bucket.cumulativeCount, below);
    series.bars.push_back({.upperBound = bucket.upperBound, .count = cumulative - below});
    below = cumulative;
  }
  series.bars.push_back(
      {.upperBound = std::nullopt, .count = sample.count - std::min(sample.count, below)});
  return series;
}

void AddSeries(VariableView& view, const prom::Gathering& gathering) {
  const prom::Family* family = FindFamily(gathering, view.metric);
  if (family == nullptr || family->type != prom::MetricType::kHistogram) return;
  view.histogram = true;
  for (const prom::Sample& sample : gathering.Samples(*family)) {
    if (view.series.size() == kMaxHistogramSeries) {
      ++view.moreSeries;
      continue;
    }
    view.series.push_back(SeriesOf(gathering, *family, sample));
  }
}

std::string FormatBound(double bound) { return fmt::format("{}", bound); }

std::string FormatCpu(const ScriptsView& view, const ScriptView& script) {
  if (!view.cpuCounted || !script.cpuPercent) return std::string(kUnknown);
  return fmt::format("{:.2f} %", *script.cpuPercent);
}

std::string SeriesTitle(const HistogramSeries& series) {
  std::string title;
  for (const auto& [name, value] : series.labels) {
    if (!title.empty()) title.append(", ");
    title.append(name).append("=").append(value);
  }
  return title;
}

// Every text of the HTML goes through here.
void Text(std::string& out, std::string_view text) { utf8::AppendHtmlEscaped(out, text); }

// <tag class="cls">text</tag>, the text escaped.
void Element(std::string& out, std::string_view tag, std::string_view cls, std::string_view text) {
  out.append("<").append(tag);
  if (!cls.empty()) out.append(" class=\"").append(cls).append("\"");
  out.append(">");
  Text(out, text);
  out.append("</").append(tag).append(">");
}

void AppendHeaderRow(std::string& out, std::initializer_list<std::string_view> names) {
  out.append("<thead><tr>");
  for (std::string_view name : names) Element(out, "th", "", name);
  out.append("</tr></thead>");
}

void AppendScriptRow(std::string& out, const ScriptsView& view, const ScriptView& s) {
  out.append("<tr data-script=\"");
  Text(out, s.name);
  out.append("\">");
  Element(out, "td", "name", s.name);
  Element(out, "td", s.up ? "state up" : "state down", s.up ? "up" : "down");
  Element(out, "td", "", fmt::format("{}", s.probesAttached));
  std::string skipped = fmt::format("{}", s.probesSkipped);
  if (!s.skippedProbes.empty()) {
    skipped.append(fmt::format(" ({})", bpftrace::SkippedText(s.skippedProbes, s.probesSkipped)));
  }
  Element(out, "td", "", skipped);
  Element(out, "td", "", fmt::format("{}", s.restarts));
  Element(out, "td", "", s.started ? FormatTime(*s.started) : std::string(kNone));
  Element(out, "td", "error", s.lastError.empty() ? kNone : std::string_view(s.lastError));
  Element(out, "td", "cpu", FormatCpu(view, s));
  out.append("</tr>\n");
}

void AppendBars(std::string& out, const HistogramSeries& series) {
  uint64_t most = 0;
  for (const HistogramBar& bar : series.bars) most = std::max(most, bar.count);
  out.append("<div class=\"series\">");
  const std::string title = SeriesTitle(series);
  if (!title.empty()) Element(out, "div", "series-labels", title);
  double last = 0;
  for (const HistogramBar& bar : series.bars) {
    const double percent = most == 0 ? 0 : 100.0 * static_cast<double>(bar.count) / most;
    out.append("<div class=\"bar\">");
    Element(out, "span", "bound",
            bar.upperBound ? "\xe2\x89\xa4 " + FormatBound(*bar.upperBound)  // ≤
                           : "> " + FormatBound(last));
    out.append(
        fmt::format("<span class=\"track\"><span class=\"fill\" style=\"width:{:.1f}%\">"
                    "</span></span>",
                    percent));
    Element(out, "span", "count", fmt::format("{}", bar.count));
    out.append("</div>");
    if (bar.upperBound) last = *bar.upperBound;
  }
  out.append("</div>");
}

void AppendVariables(std::string& out, const ScriptView& s) {
  out.append("<div class=\"script\" data-script=\"");
  Text(out, s.name);
  out.append("\">");
  Element(out, "h3", "", s.name);
  if (s.variables.empty()) {
    Element(out, "p", "empty", "No variables served.");
    out.append("</div>\n");
    return;
  }
  out.append("<table class=\"variables\">");
  AppendHeaderRow(out, {"Variable", "Kind", "Metric", "Labels"});
  out.append("<tbody>");
  for (const VariableView& v : s.variables) {
    std::string labels;
    for (const std::string& label : v.labels) {
      if (!labels.empty()) labels.append(", ");
      labels.append(label);
    }
    out.append("<tr>");
    Element(out, "td", "variable", "@" + v.name);
    Element(out, "td", "", v.kind);
    Element(out, "td", "metric", v.metric);
    Element(out, "td", "", labels.empty() ? std::string(kNone) : labels);
    out.append("</tr>");
  }
  out.append("</tbody></table>");
  for (const VariableView& v : s.variables) {
    if (!v.histogram) continue;
    out.append("<div class=\"histogram\" data-variable=\"");
    Text(out, v.name);
    out.append("\">");
    Element(out, "h4", "", "@" + v.name);
    if (v.series.empty()) Element(out, "p", "empty", "No samples yet.");
    for (const HistogramSeries& series : v.series) AppendBars(out, series);
    if (v.moreSeries > 0) Element(out, "p", "more", fmt::format("{} more series", v.moreSeries));
    out.append("</div>");
  }
  out.append("</div>\n");
}

void Json(std::string& out, std::string_view text) {
  utf8::AppendQuoted(out, text, utf8::kJsonInHtml);
}

void JsonSeries(std::string& out, const HistogramSeries& series) {
  out.append("{\"labels\":[");
  for (size_t i = 0; i < series.labels.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('[');
    Json(out, series.labels[i].first);
    out.push_back(',');
    Json(out, series.labels[i].second);
    out.push_back(']');
  }
  fmt::format_to(std::back_inserter(out), "],\"count\":{},\"bars\":[", series.count);
  for (size_t i = 0; i < series.bars.size(); ++i) {
    const HistogramBar& bar = series.bars[i];
    if (i > 0) out.push_back(',');
    if (bar.upperBound) {
      fmt::format_to(std::back_inserter(out), "{{\"le\":{},\"count\":{}}}", *bar.upperBound,
                     bar.count);
    } else {
      fmt::format_to(std::back_inserter(out), "{{\"le\":null,\"count\":{}}}", bar.count);
    }
  }
  out.append("]}");
}

void JsonVariable(std::string& out, const VariableView& v) {
  out.append("{\"name\":");
  Json(out, v.name);
  out.append(",\"kind\":");
  Json(out, v.kind);
  out.append(",\"metric\":");
  Json(out, v.metric);
  out.append(",\"labels\":[");
  for (size_t i = 0; i < v.labels.size(); ++i) {
    if (i > 0) out.push_back(',');
    Json(out, v.labels[i]);
  }
  fmt::format_to(std::back_inserter(out), "],\"histogram\":{},\"series\":[", v.histogram);
  for (size_t i = 0; i < v.series.size(); ++i) {
    if (i > 0) out.push_back(',');
    JsonSeries(out, v.series[i]);
  }
  fmt::format_to(std::back_inserter(out), "],\"moreSeries\":{}}}", v.moreSeries);
}

void JsonScript(std::string& out, const ScriptsView& view, const ScriptView& s) {
  out.append("{\"name\":");
  Json(out, s.name);
  fmt::format_to(std::back_inserter(out),
                 ",\"up\":{},\"probesAttached\":{},\"probesSkipped\":{},\"skippedProbes\":[", s.up,
                 s.probesAttached, s.probesSkipped);
  for (size_t i = 0; i < s.skippedProbes.size(); ++i) {
    if (i > 0) out.push_back(',');
    Json(out, s.skippedProbes[i]);
  }
  fmt::format_to(std::back_inserter(out), "],\"restarts\":{},\"started\":", s.restarts);
  if (s.started) {
    Json(out, FormatTime(*s.started));
  } else {
    out.append("null");
  }
  out.append(",\"lastError\":");
  Json(out, s.lastError);
  out.append(",\"cpu\":");
  Json(out, FormatCpu(view, s));
  if (view.cpuCounted && s.cpuPercent) {
    fmt::format_to(std::back_inserter(out), ",\"cpuPercent\":{}", *s.cpuPercent);
  } else {
    out.append(",\"cpuPercent\":null");
  }
  out.append(",\"variables\":[");
  for (size_t i = 0; i < s.variables.size(); ++i) {
    if (i > 0) out.push_back(',');
    JsonVariable(out, s.variables[i]);
  }
  out.append("]}");
}

}  // namespace

std::vector<VariableView> ViewVariables(std::span<const metrics::VariableExport::Served> variables,
                                        const prom::Gathering* gathering) {
  std::vector<VariableView> views;
  views.reserve(variables.size());
  for (const metrics::VariableExport::Served& served : variables) {
    const metrics::VarDef& def = *served.def;
    // A profile is served at /debug/pprof/, not as a metric.
    VariableView view{
        .name = std::string(served.name),
        .kind = std::string(def.Kind.empty() ? kGaugeKind : def.Kind),
        .metric = def.IsProfile() ? "/debug/pprof/" : def.Desc.fqName(),
        .labels = def.IsProfile() ? std::vector<std::string>{} : def.Desc.variableLabels(),
        .histogram = bpftrace::IsHistogram(def.VarType)};
    if (gathering != nullptr) AddSeries(view, *gathering);
    views.push_back(std::move(view));
  }
  return views;
}

ScriptsView ViewScripts(const std::vector<metrics::ScriptReadiness>& readiness,
                        const std::vector<ScriptFacts>& facts, const prom::Gathering* gathering,
                        std::chrono::system_clock::time_point taken, bool cpuCounted) {
  ScriptsView view{.taken = taken, .cpuCounted = cpuCounted};
  if (gathering != nullptr && gathering->err) view.gatherError = gathering->err.message();
  for (const metrics::ScriptReadiness& r : readiness) {
    ScriptView s{.name = r.name,
                 .up = r.up,
                 .probesAttached = r.probesAttached,
                 .probesSkipped = r.probesSkipped,
                 .skippedProbes = r.skippedProbes,
                 .restarts = r.restarts,
                 .lastError = r.lastError};
    auto fact = std::find_if(facts.begin(), facts.end(),
                             [&](const ScriptFacts& f) { return f.name == r.name; });
    if (fact != facts.end()) {
      s.started = fact->started;
      s.cpuPercent = fact->cpuPercent;
      s.variables = ViewVariables(fact->variables, gathering);
    }
    view.scripts.push_back(std::move(s));
  }
  return view;
}

std::string FormatTime(std::chrono::system_clock::time_point when) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC",
                     std::chrono::time_point_cast<std::chrono::seconds>(when));
}

void AppendScriptsHtml(std::string& out, const ScriptsView& view) {
  Element(out, "h2", "", "Scripts");
  Element(out, "p", "taken", "As of " + FormatTime(view.taken));
  if (!view.gatherError.empty()) {
    Element(out, "p", "warning", "The metrics could not all be gathered: " + view.gatherError);
  }
  if (view.scripts.empty()) {
    Element(out, "p", "empty", "No scripts run.");
    return;
  }
  out.append("<table class=\"scripts-table\">");
  AppendHeaderRow(out, {"Script", "State", "Probes attached", "Probes skipped", "Restarts",
                        "Child started", "Last error", "CPU (probes)"});
  out.append("<tbody>\n");
  for (const ScriptView& s : view.scripts) AppendScriptRow(out, view, s);
  out.append("</tbody></table>\n");
  for (const ScriptView& s : view.scripts) AppendVariables(out, s);
}

std::string ScriptsJson(const ScriptsView& view) {
  std::string out = "{\"taken\":";
  Json(out, FormatTime(view.taken));
  fmt::format_to(std::back_inserter(out), ",\"cpuCounted\":{},\"gatherError\":", view.cpuCounted);
  Json(out, view.gatherError);
  out.append(",\"scripts\":[");
  for (size_t i = 0; i < view.scripts.size(); ++i) {
    if (i > 0) out.push_back(',');
    JsonScript(out, view, view.scripts[i]);
  }
  out.append("]}\n");
  return out;
}

}  // namespace kestrix::server
