/*
 * Builds dashboards with MakeDashboard, reads the JSON back with simdjson and checks what Grafana
 * would get from it. Define makes the variable definitions that go in, and ReadPanels turns the
 * result into plain ReadPanel values that the tests compare. The panel tests count on a fixed
 * order: a row for each script, its six health panels, then the panels of its variables. Other
 * tests cover the layout on the grid, the quoting of script names, the template variables and the
 * order in which DashboardScriptOf takes definitions.
 */
#include "internal/server/dashboard.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::server {
namespace {

// A panel as Grafana reads it back from the JSON.
struct ReadPanel {
  std::string type;
  std::string title;
  // One query for each target, in the order of the targets. Rows have none, so this stays empty
  // for them.
  std::vector<std::string> exprs;
  std::vector<std::string> formats;  // each target's "format", "" where it has none
  int64_t x = 0, y = 0, w = 0, h = 0;
  int64_t id = 0;
};

std::string Text(simdjson::dom::element element) {
  std::string_view text;
  EXPECT_EQ(element.get(text), simdjson::SUCCESS);
  // The view points into memory of the parser, so the text is copied to outlive the next parse.
  return std::string(text);
}

// Parses the dashboard back and returns its panels in order, rows included; fails the test when
// it is not JSON of the model's shape.
std::vector<ReadPanel> ReadPanels(const std::string& json, simdjson::dom::parser& parser) {
  std::vector<ReadPanel> panels;
  simdjson::dom::element root;
  // A failure prints the whole JSON, since a parse error alone would not show where the dashboard
  // went wrong.
  EXPECT_EQ(parser.parse(json).get(root), simdjson::SUCCESS) << json;
  simdjson::dom::array list;
  EXPECT_EQ(root["panels"].get(list), simdjson::SUCCESS);
  for (simdjson::dom::element p : list) {
    ReadPanel panel{.type = Text(p["type"]), .title = Text(p["title"])};
    EXPECT_EQ(p["gridPos"]["x"].get(panel.x), simdjson::SUCCESS);
    EXPECT_EQ(p["gridPos"]["y"].get(panel.y), simdjson::SUCCESS);
    EXPECT_EQ(p["gridPos"]["w"].get(panel.w), simdjson::SUCCESS);
    EXPECT_EQ(p["gridPos"]["h"].get(panel.h), simdjson::SUCCESS);
    EXPECT_EQ(p["id"].get(panel.id), simdjson::SUCCESS);
    simdjson::dom::array targets;
    // A panel without targets, such as a row, is accepted as it is. Where there are targets, the
    // panel and each target must name the datasource variable, so that the choice made in the
    // dashboard reaches the queries.
    if (p["targets"].get(targets) == simdjson::SUCCESS) {
      EXPECT_EQ(Text(p["datasource"]["uid"]), "${datasource}") << panel.title;
      for (simdjson::dom::element t : targets) {
        panel.exprs.push_back(Text(t["expr"]));
        std::string_view format;
        // A missing format is no failure but is recorded as empty, which keeps this list as long
        // as the list of queries.
        panel.formats.emplace_back(t["format"].get(format) == simdjson::SUCCESS ? format : "");
        EXPECT_EQ(Text(t["datasource"]["uid"]), "${datasource}") << panel.title;
      }
    }
    panels.push_back(std::move(panel));
  }
  return panels;
}

metrics::VarDef Define(const std::string& script, const std::string& name, std::string_view kind,
                       std::vector<std::string> labels = {}) {
  std::optional<metrics::VarDef> def = metrics::MakeDefinition(script, name, kind);
  EXPECT_TRUE(def) << kind;
  if (!labels.empty()) {
    // The descriptor is rebuilt with the same name and help and the given labels. Without labels
    // the one from MakeDefinition stays, whose label for a plain countermap is `key`, as the
    // expected `sum by (key)` shows.
    def->Desc = prom::Desc(def->Desc.fqName(), def->Desc.help(), std::move(labels));
  }
  return *def;
}

// The selector for series whose metric name already holds the script, so that just the instance is
// left to choose.
constexpr std::string_view kAll = "{instance=~\"$instance\"}";

// Rate("x") gives rate(x{instance=~"$instance"}[$__rate_interval]).
std::string Rate(const std::string& series) {
  return "rate(" + series + std::string(kAll) + "[$__rate_interval])";
}

struct VariableCase {
  std::string kind;
  // The name as it appears in panel titles, without the leading @; a lone "@" stands for the
  // anonymous map.
  std::string name;
  std::vector<std::string> labels;
  // The variable's panels: type, title, and each target's query and format.
  struct Want {
    std::string type;
    std::string title;
    std::vector<std::string> exprs;
    std::vector<std::string> formats;
  };
  std::vector<Want> panels;
};

TEST(Dashboard, GivesEachKindItsPanelsAndQueries) {
  // The rate is taken of each series before summing, so that a counter reset in one series does
  // not distort the sum. Keeping `le` leaves the buckets apart, as both the heatmap and
  // histogram_quantile need them.
  const std::string buckets = "sum by (le) (" + Rate("bpftrace_s_lat_bucket") + ")";
  const std::vector<std::string> quantiles = {"histogram_quantile(0.5, " + buckets + ")",
                                              "histogram_quantile(0.9, " + buckets + ")",
                                              "histogram_quantile(0.99, " + buckets + ")"};
  const std::vector<VariableCase> cases = {
      {"counter",
       "total",
       {},
       {{"timeseries", "@total per second", {"sum(" + Rate("bpftrace_s_total") + ")"}, {""}}}},
      {"countermap",
       "hits",
       {},
       {{"timeseries",
         "@hits per second",
         {"sum by (key) (" + Rate("bpftrace_s_hits") + ")"},
         {""}}}},
      {"countermap",
       "opens",
       {"comm", "pid"},
       {{"timeseries",
         "@opens per second",
         {"sum by (comm, pid) (" + Rate("bpftrace_s_opens") + ")"},
         {""}}}},
      // The anonymous map is the script's own metric.
      {"countermap",
       "@",
       {},
       {{"timeseries", "@ per second", {"sum by (key) (" + Rate("bpftrace_s") + ")"}, {""}}}},
      {"", "depth", {}, {{"timeseries", "@depth", {"bpftrace_s_depth" + std::string(kAll)}, {""}}}},
      {"map",
       "queued",
       {},
       {{"timeseries", "@queued", {"bpftrace_s_queued" + std::string(kAll)}, {""}}}},
      {"hist",
       "lat",
       {},
       {{"heatmap", "@lat", {buckets}, {"heatmap"}},
        {"timeseries", "@lat quantiles", quantiles, {"", "", ""}}}},
      // A keyed histogram's buckets are summed over its keys, as a heatmap shows one.
      {"histmap",
       "lat",
       {},
       {{"heatmap", "@lat", {buckets}, {"heatmap"}},
        {"timeseries", "@lat quantiles", quantiles, {"", "", ""}}}},
      {"stats",
       "size",
       {},
       {{"timeseries", "@size count", {"bpftrace_s_size_count" + std::string(kAll)}, {""}},
        {"timeseries", "@size sum", {"bpftrace_s_size_sum" + std::string(kAll)}, {""}}}},
      {"statsmap",
       "size",
       {},
       {{"timeseries", "@size count", {"bpftrace_s_size_count" + std::string(kAll)}, {""}},
        {"timeseries", "@size sum", {"bpftrace_s_size_sum" + std::string(kAll)}, {""}}}},
  };
  // The six are listed as queries in the test of each script's row. A new health panel changes
  // this number and the fixed positions in the tests below.
  constexpr size_t kHealthPanels = 6;
  for (const VariableCase& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.name);
    // The anonymous map is defined under an empty name, which gives the bare metric bpftrace_s,
    // while its title still shows the @.
    const std::string table = c.name == "@" ? "" : c.name;
    const std::vector<DashboardScript> scripts = {
        {.name = "s", .variables = {{table, Define("s", table, c.kind, c.labels)}}}};
    simdjson::dom::parser parser;
    const std::vector<ReadPanel> panels = ReadPanels(MakeDashboard(scripts), parser);
    // The row and the health panels come first. This has to stop the test on a mismatch, as the
    // loop below indexes by it: the variable's first panel is at 1 + 6 + 0 = 7.
    ASSERT_EQ(panels.size(), 1 + kHealthPanels + c.panels.size());
    for (size_t i = 0; i < c.panels.size(); ++i) {
      const ReadPanel& got = panels[1 + kHealthPanels + i];
      EXPECT_EQ(got.type, c.panels[i].type);
      EXPECT_EQ(got.title, c.panels[i].title);
      EXPECT_EQ(got.exprs, c.panels[i].exprs);
      EXPECT_EQ(got.formats, c.panels[i].formats);
    }
  }
}

TEST(Dashboard, GivesEachScriptARowWithItsHealth) {
  const std::vector<DashboardScript> scripts = {
      {.name = "syscalls", .variables = {{"total", Define("syscalls", "total", "counter")}}},
      {.name = "runqlat", .variables = {}}};
  simdjson::dom::parser parser;
  const std::vector<ReadPanel> panels = ReadPanels(MakeDashboard(scripts), parser);
  std::vector<std::string> rows;
  for (const ReadPanel& panel : panels) {
    if (panel.type == "row") rows.push_back(panel.title);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"Script syscalls", "Script runqlat"}));
  // Script syscalls takes places 0 to 7: row, six health panels, one counter. The row of runqlat
  // is at 8 and its health panels at 9 to 14, which makes 15 in all.
  ASSERT_EQ(panels.size(), 1 + 6 + 1 + 1 + 6);
  // Metrics that share one name across scripts need the script label as well; those with the
  // script in their name use kAll.
  const std::string scoped = "{script=\"runqlat\",instance=~\"$instance\"}";
  const std::vector<std::string> health = {
      "kestrix_bpftrace_up" + scoped,
      "bpftrace_runqlat_probes_total" + std::string(kAll),
      "kestrix_bpftrace_probes_skipped" + scoped,
      "sum(" + Rate("bpftrace_runqlat_lost_events_total") + ")",
      "kestrix_scrape_duration_seconds" + scoped,
      "sum(rate(kestrix_bpf_program_run_seconds_total" + scoped + "[$__rate_interval]))"};
  for (size_t i = 0; i < health.size(); ++i) {
    EXPECT_EQ(panels[9 + i].exprs, std::vector<std::string>{health[i]});
  }
}

// Every panel lies within the grid and on no other, and has an id of its own: Grafana moves
// panels that overlap, and mixes up panels of one id.
TEST(Dashboard, LaysPanelsOutWithoutOverlap) {
  std::vector<DashboardVariable> vars;
  // The kinds alternate between one and two panels, nine in all, so the layout has to deal with
  // lines that do not fill evenly.
  for (std::string_view kind : {"counter", "hist", "", "stats", "countermap", "histmap"}) {
    const std::string name = "v" + std::to_string(vars.size());
    vars.push_back({name, Define("a", name, kind)});
  }
  // The second script reuses the histogram of the first. Its queries still name script a, which
  // does not matter where positions and ids alone are checked.
  const std::vector<DashboardScript> scripts = {{.name = "a", .variables = vars},
                                                {.name = "b", .variables = {vars[1]}}};
  simdjson::dom::parser parser;
  const std::vector<ReadPanel> panels = ReadPanels(MakeDashboard(scripts), parser);
  ASSERT_FALSE(panels.empty());
  std::vector<int64_t> ids;
  for (size_t i = 0; i < panels.size(); ++i) {
    const ReadPanel& a = panels[i];
    SCOPED_TRACE(a.title);
    EXPECT_GE(a.x, 0);
    // Grafana's grid is 24 columns wide.
    EXPECT_LE(a.x + a.w, 24);
    EXPECT_GT(a.w, 0);
    EXPECT_GT(a.h, 0);
    ids.push_back(a.id);
    for (size_t j = 0; j < i; ++j) {
      const ReadPanel& b = panels[j];
      // Touching edges count as apart: a panel at x = 12 may follow one that starts at 0 and is 12
      // wide.
      const bool apart =
          a.x >= b.x + b.w || b.x >= a.x + a.w || a.y >= b.y + b.h || b.y >= a.y + a.h;
      EXPECT_TRUE(apart) << "overlaps " << b.title;
      // In the order they are read, top to bottom.
      EXPECT_TRUE(a.y > b.y || (a.y == b.y && a.x > b.x)) << "before " << b.title;
    }
  }
  std::sort(ids.begin(), ids.end());
  // After sorting, equal ids stand next to each other, so finding no equal neighbours means that
  // the ids are unique.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

// A script's name is the file's, whatever it holds: in a query it is a PromQL string, in the
// file a JSON one, and a metric name that is not a classic one is the name Prometheus stores.
TEST(Dashboard, QuotesWhatAScriptsNameHolds) {
  const std::string name = "tcp-\"life\\";
  const std::vector<DashboardScript> scripts = {
      {.name = name, .variables = {{"bytes", Define(name, "bytes", "counter")}}}};
  simdjson::dom::parser parser;
  const std::vector<ReadPanel> panels = ReadPanels(MakeDashboard(scripts), parser);
  ASSERT_EQ(panels.size(), 8u);
  EXPECT_EQ(panels[0].title, "Script " + name);
  // Reading the JSON has already removed its escaping, so what remains is PromQL's: the quote and
  // the backslash each have one backslash before them.
  EXPECT_EQ(panels[1].exprs,
            std::vector<std::string>{
                "kestrix_bpftrace_up{script=\"tcp-\\\"life\\\\\",instance=~\"$instance\"}"});
  // Each of the three characters becomes one underscore. The dash and the quote give the two
  // before `life`; the backslash and the separator before `probes_total` give the two after it.
  EXPECT_EQ(panels[2].exprs,
            std::vector<std::string>{"bpftrace_tcp__life__probes_total" + std::string(kAll)});
  EXPECT_EQ(panels[7].exprs,
            std::vector<std::string>{"sum(" + Rate("bpftrace_tcp__life__bytes") + ")"});
}

TEST(Dashboard, ChoosesItsDatasourceAndInstances) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  // With no scripts at all, the dashboard must still be valid JSON with its two variables.
  const std::string json = MakeDashboard({});
  ASSERT_EQ(parser.parse(json).get(root), simdjson::SUCCESS) << json;
  int64_t schema = 0;
  ASSERT_EQ(root["schemaVersion"].get(schema), simdjson::SUCCESS);
  EXPECT_GE(schema, 36);
  EXPECT_EQ(Text(root["uid"]), "kestrix");
  simdjson::dom::array vars;
  ASSERT_EQ(root["templating"]["list"].get(vars), simdjson::SUCCESS);
  ASSERT_EQ(vars.size(), 2u);
  EXPECT_EQ(Text(vars.at(0)["name"]), "datasource");
  EXPECT_EQ(Text(vars.at(0)["type"]), "datasource");
  EXPECT_EQ(Text(vars.at(0)["query"]), "prometheus");
  EXPECT_EQ(Text(vars.at(1)["name"]), "instance");
  // The list of instances is read from a metric of the exporter itself, so it does not depend on
  // which scripts are running.
  EXPECT_EQ(Text(vars.at(1)["query"]["query"]),
            "label_values(kestrix_bpftrace_probes_skipped, instance)");
  EXPECT_EQ(Text(vars.at(1)["datasource"]["uid"]), "${datasource}");
  // Every instance by default, as the queries' =~ reads it.
  EXPECT_EQ(Text(vars.at(1)["allValue"]), ".*");
  EXPECT_EQ(json.back(), '\n');
}

TEST(Dashboard, TakesTheDefinitionsInTheOrderGiven) {
  metrics::Definitions defs;
  defs.vars.emplace("a", Define("s", "a", "counter"));
  defs.vars.emplace("b", Define("s", "b", "hist"));
  // The order differs from the sorted one and holds a name without a definition. The result must
  // follow the list, b before a, and leave `gone` out without failing.
  const std::vector<std::string> order = {"b", "gone", "a"};
  const DashboardScript script = DashboardScriptOf("s", defs, order);
  EXPECT_EQ(script.name, "s");
  ASSERT_EQ(script.variables.size(), 2u);
  EXPECT_EQ(script.variables[0].name, "b");
  EXPECT_EQ(script.variables[0].def.Desc.fqName(), "bpftrace_s_b");
  EXPECT_EQ(script.variables[1].name, "a");
}

}  // namespace
}  // namespace kestrix::server
