#include "internal/server/dashboard.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "pkg/prom/escaping.hpp"
#include "pkg/utf8/quote.hpp"

namespace kestrix::server {
namespace {

// Grafana's JSON model of version 9, which later versions migrate on import.
constexpr int kSchemaVersion = 36;
constexpr int kGridWidth = 24;
constexpr int kHealthHeight = 5;
constexpr int kHealthWidth = 4;  // six health panels to a line
constexpr int kVariableHeight = 8;
constexpr int kVariableWidth = 12;  // two variable panels to a line

// The series every script has, and the one that names every instance whichever scripts it runs.
constexpr std::string_view kInstanceSeries = "kestrix_bpftrace_probes_skipped";
constexpr std::string_view kRateInterval = "$__rate_interval";
constexpr const char* kOwnMetricsNote = " Served with --web.enable-exporter-metrics only.";
constexpr const char* kQuantiles[] = {"0.5", "0.9", "0.99"};

// A PromQL string literal: Go's quoting, which PromQL reads.
constexpr utf8::QuoteStyle kPromqlString{.allLetterEscapes = true,
                                         .control = utf8::ControlEscape::kHex,
                                         .runes = utf8::RuneEscape::kNone,
                                         .badByte = utf8::BadByte::kHex,
                                         .html = false};

// Writes JSON into one string, indented by two spaces, one member or element a line; empty
// objects and arrays as {} and []. The caller pairs each Begin with its End and writes a Key
// before each value of an object.
class JsonWriter {
 public:
  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }
  void Key(std::string_view key) {
    separate();
    utf8::AppendQuoted(out_, key, utf8::kJsonInHtml);
    out_.append(": ");
    afterKey_ = true;
  }
  void String(std::string_view text) {
    separate();
    utf8::AppendQuoted(out_, text, utf8::kJsonInHtml);
  }
  void Int(int64_t value) {
    separate();
    fmt::format_to(std::back_inserter(out_), "{}", value);
  }
  void Bool(bool value) {
    separate();
    out_.append(value ? "true" : "false");
  }
  void Null() {
    separate();
    out_.append("null");
  }

  // Members of one line each, for the small objects of the model.
  void Member(std::string_view key, std::string_view text) { Key(key), String(text); }
  void Member(std::string_view key, const char* text) { Key(key), String(text); }
  void Member(std::string_view key, int64_t value) { Key(key), Int(value); }
  void Member(std::string_view key, int value) { Key(key), Int(value); }
  void Member(std::string_view key, bool value) { Key(key), Bool(value); }

  // The text, with a line feed; the writer is spent.
  std::string Finish() && {
    out_.push_back('\n');
    return std::move(out_);
  }

 private:
  // Before a value: after a key it follows on the line; else a comma after the one before, and
  // a line of its own at its depth.
  void separate() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (depth_ == 0) return;
    if (!empty_) out_.push_back(',');
    empty_ = false;
    newline(depth_);
  }
  void open(char bracket) {
    separate();
    out_.push_back(bracket);
    ++depth_;
    empty_ = true;
  }
  void close(char bracket) {
    --depth_;
    if (!empty_) newline(depth_);
    empty_ = false;
    out_.push_back(bracket);
  }
  void newline(int depth) {
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }

  std::string out_;
  int depth_ = 0;
  bool empty_ = true;  // nothing written yet in the innermost object or array
  bool afterKey_ = false;
};

// A metric or label name as Prometheus stores it when it asked for no escaping of its own.
std::string StoredName(std::string_view name) {
  std::string scratch;
  return std::string(prom::EscapeName(name, prom::EscapingScheme::kUnderscores, scratch));
}

// The selector of every query: the instances the dashboard's variable chose.
std::string Instances() { return "{instance=~\"$instance\"}"; }

// `{script="NAME",instance=~"$instance"}`: kestrix's own series of one script.
std::string OfScript(std::string_view script) {
  std::string out = "{script=";
  utf8::AppendQuoted(out, script, kPromqlString);
  out.append(",instance=~\"$instance\"}");
  return out;
}

std::string Rate(std::string_view series, std::string_view selector) {
  return fmt::format("rate({}{}[{}])", series, selector, kRateInterval);
}

// "key, comm", the labels as stored.
std::string ByLabels(const std::vector<std::string>& labels) {
  std::string out;
  for (const std::string& label : labels) {
    if (!out.empty()) out.append(", ");
    out.append(StoredName(label));
  }
  return out;
}

// "sum by (key) (EXPR)"; "sum(EXPR)" without labels.
std::string SumBy(const std::vector<std::string>& labels, const std::string& expr) {
  if (labels.empty()) return fmt::format("sum({})", expr);
  return fmt::format("sum by ({}) ({})", ByLabels(labels), expr);
}

// "{{key}} {{comm}}": a series' labels as its legend; `fallback` when it has none.
std::string LegendOf(const std::vector<std::string>& labels, std::string_view fallback) {
  std::string out;
  for (const std::string& label : labels) {
    if (!out.empty()) out.push_back(' ');
    out.append("{{").append(StoredName(label)).append("}}");
  }
  return out.empty() ? std::string(fallback) : out;
}

struct Target {
  std::string expr;
  std::string legend;
  bool heatmap = false;  // the buckets of a heatmap, by their bound
};

// What a panel shows, and where.
struct Panel {
  std::string_view type;  // "stat", "timeseries", "heatmap"
  std::string title;
  std::string description;
  std::string_view unit;  // Grafana's; empty for none
  std::vector<Target> targets;
};

void WriteDatasource(JsonWriter& json) {
  json.Key("datasource");
  json.BeginObject();
  json.Member("type", "prometheus");
  json.Member("uid", "${datasource}");
  json.EndObject();
}

void WriteGridPos(JsonWriter& json, int x, int y, int w, int h) {
  json.Key("gridPos");
  json.BeginObject();
  json.Member("h", h);
  json.Member("w", w);
  json.Member("x", x);
  json.Member("y", y);
  json.EndObject();
}

void WriteTargets(JsonWriter& json, const std::vector<Target>& targets) {
  json.Key("targets");
  json.BeginArray();
  for (size_t i = 0; i < targets.size(); ++i) {
    const Target& target = targets[i];
    json.BeginObject();
    WriteDatasource(json);
    json.Member("expr", target.expr);
    if (target.heatmap) json.Member("format", "heatmap");
    json.Member("legendFormat", target.legend);
    json.Member("refId", std::string(1, static_cast<char>('A' + i)));
    json.EndObject();
  }
  json.EndArray();
}

// What each kind of panel shows of its series: a stat its last value, a heatmap the buckets as
// they come (Prometheus has counted them already).
void WriteOptions(JsonWriter& json, std::string_view type) {
  json.Key("options");
  json.BeginObject();
  if (type == "stat") {
    json.Member("colorMode", "value");
    json.Member("graphMode", "area");
    json.Key("reduceOptions");
    json.BeginObject();
    json.Key("calcs");
    json.BeginArray();
    json.String("lastNotNull");
    json.EndArray();
    json.Member("fields", "");
    json.Member("values", false);
    json.EndObject();
  } else if (type == "heatmap") {
    json.Member("calculate", false);
    json.Key("yAxis");
    json.BeginObject();
    json.Member("axisPlacement", "left");
    json.EndObject();
  } else {
    json.Key("legend");
    json.BeginObject();
    json.Member("displayMode", "list");
    json.Member("placement", "bottom");
    json.Member("showLegend", true);
    json.EndObject();
  }
  json.EndObject();
}

class DashboardWriter {
 public:
  void Row(const std::string& title) {
    if (x_ != 0) y_ += lineHeight_;
    x_ = 0;
    json_.BeginObject();
    json_.Member("collapsed", false);
    WriteGridPos(json_, 0, y_, kGridWidth, 1);
    json_.Member("id", nextId_++);
    json_.Key("panels");
    json_.BeginArray();
    json_.EndArray();
    json_.Member("title", title);
    json_.Member("type", "row");
    json_.EndObject();
    y_ += 1;
  }

  // Panels go left to right, each line as high as its first panel.
  void Add(const Panel& panel, int width, int height) {
    if (x_ + width > kGridWidth) {
      y_ += lineHeight_;
      x_ = 0;
    }
    if (x_ == 0) lineHeight_ = height;
    json_.BeginObject();
    WriteDatasource(json_);
    json_.Member("description", panel.description);
    json_.Key("fieldConfig");
    json_.BeginObject();
    json_.Key("defaults");
    json_.BeginObject();
    if (!panel.unit.empty()) json_.Member("unit", panel.unit);
    json_.EndObject();
    json_.Key("overrides");
    json_.BeginArray();
    json_.EndArray();
    json_.EndObject();
    WriteGridPos(json_, x_, y_, width, height);
    json_.Member("id", nextId_++);
    WriteOptions(json_, panel.type);
    WriteTargets(json_, panel.targets);
    json_.Member("title", panel.title);
    json_.Member("type", panel.type);
    json_.EndObject();
    x_ += width;
  }

  JsonWriter& json() { return json_; }

 private:
  JsonWriter json_;
  int nextId_ = 1;
  int x_ = 0;
  int y_ = 0;
  int lineHeight_ = 0;
};

// The script's health, from kestrix's own series and its probes gauge.
std::vector<Panel> HealthPanels(const std::string& script) {
  const std::string scoped = OfScript(script);
  const std::string all = Instances();
  const std::string probes = StoredName(metrics::FullName(script, metrics::kProbesName));
  const std::string lost = StoredName(metrics::FullName(script, metrics::kLostEventsName));
  return {
      {"stat",
       "bpftrace up",
       std::string("Whether the script's bpftrace child runs (1) or not (0).") + kOwnMetricsNote,
       "",
       {{"kestrix_bpftrace_up" + scoped, "{{instance}}"}}},
      {"stat",
       "Probes attached",
       "The probes bpftrace attached for the script.",
       "",
       {{probes + all, "{{instance}}"}}},
      {"stat",
       "Probes skipped",
       "Probes of the script that bpftrace left out because it could not attach them.",
       "",
       {{"kestrix_bpftrace_probes_skipped" + scoped, "{{instance}}"}}},
      {"timeseries",
       "Events lost",
       "Events bpftrace lost, per second: its event buffers overflowed.",
       "",
       {{SumBy({}, Rate(lost, all)), "lost"}}},
      {"timeseries",
       "Scrape duration",
       std::string("How long each scrape's collection from bpftrace took.") + kOwnMetricsNote,
       "s",
       {{"kestrix_scrape_duration_seconds" + scoped, "{{instance}}"}}},
      {"timeseries",
       "Probes' CPU share",
       std::string("The share of one CPU the script's BPF programs take.") + kOwnMetricsNote,
       "percentunit",
       {{SumBy({}, Rate("kestrix_bpf_program_run_seconds_total", scoped)), "cpu"}}},
  };
}

// The panels that fit a variable's kind.
std::vector<Panel> VariablePanels(const std::string& name, const metrics::VarDef& def) {
  const std::string metric = StoredName(def.Desc.fqName());
  const std::vector<std::string>& labels = def.Desc.variableLabels();
  const std::string all = Instances();
  const std::string shown = name.empty() ? "@" : "@" + name;
  const std::string& help = def.Desc.help();
  std::vector<Panel> panels;
  // A profile has no series: the profilers that scrape it show it, not Prometheus.
  if (def.IsProfile()) return panels;
  if (bpftrace::IsHistogram(def.VarType)) {
    const std::string buckets = SumBy({"le"}, Rate(metric + "_bucket", all));
    panels.push_back({"heatmap",
                      shown,
                      fmt::format("{}: {}, the events per second by bucket.", metric, help),
                      "",
                      {{buckets, "{{le}}", /*heatmap=*/true}}});
    Panel quantiles{
        "timeseries",
        shown + " quantiles",
        fmt::format("{}: {}, its quantiles as the buckets estimate them.", metric, help),
        "",
        {}};
    for (const char* q : kQuantiles) {
      quantiles.targets.push_back(
          {fmt::format("histogram_quantile({}, {})", q, buckets), fmt::format("{}", q)});
    }
    panels.push_back(std::move(quantiles));
  } else if (bpftrace::IsStats(def.VarType)) {
    const std::string legend = LegendOf(labels, "{{instance}}");
    for (std::string_view part : {"_count", "_sum"}) {
      panels.push_back({"timeseries",
                        fmt::format("{} {}", shown, part.substr(1)),
                        fmt::format("{}{}: {}.", metric, part, help),
                        "",
                        {{fmt::format("{}{}{}", metric, part, all), legend}}});
    }
  } else if (def.PromType == prom::ValueType::kCounter) {
    panels.push_back({"timeseries",
                      shown + " per second",
                      fmt::format("{}: {}, per second.", metric, help),
                      "",
                      {{SumBy(labels, Rate(metric, all)), LegendOf(labels, shown)}}});
  } else {
    panels.push_back({"timeseries",
                      shown,
                      fmt::format("{}: {}.", metric, help),
                      "",
                      {{metric + all, "{{instance}} " + LegendOf(labels, shown)}}});
  }
  return panels;
}

void WriteVariables(JsonWriter& json, std::string_view instanceQuery) {
  json.Key("templating");
  json.BeginObject();
  json.Key("list");
  json.BeginArray();

  json.BeginObject();
  json.Key("current");
  json.BeginObject();
  json.EndObject();
  json.Member("hide", 0);
  json.Member("includeAll", false);
  json.Member("label", "Data source");
  json.Member("multi", false);
  json.Member("name", "datasource");
  json.Key("options");
  json.BeginArray();
  json.EndArray();
  json.Member("query", "prometheus");
  json.Member("refresh", 1);
  json.Member("regex", "");
  json.Member("type", "datasource");
  json.EndObject();

  json.BeginObject();
  json.Member("allValue", ".*");
  json.Key("current");
  json.BeginObject();
  json.EndObject();
  WriteDatasource(json);
  json.Member("definition", instanceQuery);
  json.Member("hide", 0);
  json.Member("includeAll", true);
  json.Member("label", "Instance");
  json.Member("multi", true);
  json.Member("name", "instance");
  json.Key("options");
  json.BeginArray();
  json.EndArray();
  json.Key("query");
  json.BeginObject();
  json.Member("query", instanceQuery);
  json.Member("refId", "instance");
  json.EndObject();
  json.Member("refresh", 2);  // when the time range changes
  json.Member("regex", "");
  json.Member("sort", 1);
  json.Member("type", "query");
  json.EndObject();

  json.EndArray();
  json.EndObject();
}

}  // namespace

std::string MakeDashboard(std::span<const DashboardScript> scripts) {
  DashboardWriter writer;
  JsonWriter& json = writer.json();
  json.BeginObject();
  json.Key("annotations");
  json.BeginObject();
  json.Key("list");
  json.BeginArray();
  json.EndArray();
  json.EndObject();
  json.Member("description",
              "The scripts kestrix runs: their health and their variables, by kind.");
  json.Member("editable", true);
  json.Member("graphTooltip", 1);
  json.Key("links");
  json.BeginArray();
  json.EndArray();
  json.Key("panels");
  json.BeginArray();
  for (const DashboardScript& script : scripts) {
    writer.Row(fmt::format("Script {}", script.name));
    for (const Panel& panel : HealthPanels(script.name)) {
      writer.Add(panel, kHealthWidth, kHealthHeight);
    }
    for (const DashboardVariable& var : script.variables) {
      for (const Panel& panel : VariablePanels(var.name, var.def)) {
        writer.Add(panel, kVariableWidth, kVariableHeight);
      }
    }
  }
  json.EndArray();
  json.Member("refresh", "30s");
  json.Member("schemaVersion", kSchemaVersion);
  json.Key("tags");
  json.BeginArray();
  json.String("bpftrace");
  json.String("kestrix");
  json.EndArray();
  WriteVariables(json, fmt::format("label_values({}, instance)", kInstanceSeries));
  json.Key("time");
  json.BeginObject();
  json.Member("from", "now-1h");
  json.Member("to", "now");
  json.EndObject();
  json.Key("timepicker");
  json.BeginObject();
  json.EndObject();
  json.Member("timezone", "");
  json.Member("title", kDashboardTitle);
  json.Member("uid", kDashboardUid);
  json.Member("version", 1);
  json.EndObject();
  return std::move(json).Finish();
}

DashboardScript DashboardScriptOf(const std::string& scriptName, const metrics::Definitions& defs,
                                  std::span<const std::string> order) {
  DashboardScript script{.name = scriptName, .variables = {}};
  for (const std::string& name : order) {
    auto def = defs.vars.find(name);
    if (def != defs.vars.end()) script.variables.push_back({name, def->second});
  }
  return script;
}

}  // namespace kestrix::server
