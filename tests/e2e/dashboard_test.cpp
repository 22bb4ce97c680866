// `kestrix --config.dashboard`: the dashboard of a configuration on standard output and exit
// status 0, or the configuration's errors on standard error and 1, with nothing served and no
// bpftrace started. The dashboard shipped in deploy/grafana is the one the built program makes
// of the packaged configuration; and every query of a dashboard gives data from a real
// Prometheus that scrapes kestrix running the same configuration on the real bpftrace.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/wait.h>

#include <regex>

#include "e2e/harness.hpp"

namespace kestrix::e2e {
namespace {

struct DashboardRun {
  int status = -1;
  std::string out;
  std::string err;
};

DashboardRun MakeDashboard(const fs::path& config, const fs::path& workdir) {
  KestrixProcess kestrix({"--config.dashboard", "-c", config.string()}, workdir);
  std::optional<int> status = kestrix.WaitExit(30s);
  DashboardRun run{.out = kestrix.Stdout(), .err = kestrix.Stderr()};
  EXPECT_TRUE(status) << "kestrix --config.dashboard did not end";
  if (status && WIFEXITED(*status)) run.status = WEXITSTATUS(*status);
  return run;
}

// Every query of every panel, in order.
std::vector<std::string> Queries(const std::string& dashboard) {
  std::vector<std::string> exprs;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  EXPECT_EQ(parser.parse(dashboard).get(root), simdjson::SUCCESS) << dashboard;
  simdjson::dom::array panels;
  if (root["panels"].get(panels) != simdjson::SUCCESS) return exprs;
  for (simdjson::dom::element panel : panels) {
    simdjson::dom::array targets;
    if (panel["targets"].get(targets) != simdjson::SUCCESS) continue;
    for (simdjson::dom::element target : targets) {
      std::string_view expr;
      EXPECT_EQ(target["expr"].get(expr), simdjson::SUCCESS);
      exprs.emplace_back(expr);
    }
  }
  return exprs;
}

// A query as Grafana sends it, its variables given: every instance, and a rate's window that
// holds many scrapes of one a second.
std::string AsGrafanaSends(std::string expr) {
  expr = std::regex_replace(expr, std::regex(R"(\$__rate_interval)"), "30s");
  return std::regex_replace(expr, std::regex(R"(\$instance)"), ".*");
}

// How many series Prometheus's answer holds; none when it did not answer with success.
std::optional<size_t> ResultSize(const std::string& json) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (json.empty() || parser.parse(json).get(root) != simdjson::SUCCESS) return std::nullopt;
  std::string_view status;
  simdjson::dom::array result;
  if (root["status"].get(status) != simdjson::SUCCESS || status != "success" ||
      root["data"]["result"].get(result) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  return result.size();
}

TEST(Dashboard, ShippedIsWhatKestrixMakesOfThePackagedConfiguration) {
  TempDir dir;
  const DashboardRun run = MakeDashboard(SourceDir() / "deploy/kestrix.yaml", dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, ReadFile(SourceDir() / "deploy/grafana/kestrix.json"))
      << "deploy/grafana/kestrix.json is stale: make it again with\n"
         "  build/kestrix --config.dashboard -c deploy/kestrix.yaml > deploy/grafana/kestrix.json";
  EXPECT_FALSE(Queries(run.out).empty());
}

// Each case: the configuration, the errors in it (none: status 0 and a dashboard), and what
// standard error must say.
TEST(Dashboard, WarnsAndRefusesInTheChecksWords) {
  TempDir dir;
  const fs::path script = dir / "opens.bt";
  WriteFile(script, "tracepoint:syscalls:sys_enter_openat { @opens[comm] = count(); }\n");
  const std::string missing = dir / "missing.bt";
  struct Case {
    std::string name;
    std::string config;
    int errors;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"an unknown kind", "script_path: " + script.string() + "\nvar_defs: opens:bogus\n", 1,
       "error: variables: unknown variable definition: \"bogus\"\n"},
      {"no script", "var_defs: opens:countermap\n", 1, "error: script path is required"},
      // A start would have no script either.
      {"not YAML", "scripts: [\n", 2, "error: config: "},
      {"variables read from a script that is not there",
       "script_path: " + missing + "\nvar_defs: auto\n", 1,
       "error: script file does not exist: " + missing +
           " (its variables are read from the script)\n"},
      // Written-out definitions say what the script serves without it.
      {"definitions without their script",
       "script_path: " + missing + "\nvar_defs: opens:countermap\n", 0,
       "warning: script file does not exist: " + missing +
           "; its panels are made from var_defs alone\n"},
      {"a kind the script contradicts",
       "script_path: " + script.string() + "\nvar_defs: opens:hist\n", 0,
       "warning: @opens is defined as hist, but the script fills it with count() and always keys "
       "it: the metric never appears\n"},
      {"a key nothing reads", "script_path: " + script.string() + "\nvar_defs: auto\nlevl: 1\n", 0,
       "unknown key \"levl\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "kestrix.yaml",
              "log:\n  log_path: " + (dir / "logs/kestrix.log") + "\n" + c.config);
    const DashboardRun run = MakeDashboard(dir / "kestrix.yaml", dir.path());
    EXPECT_FALSE(fs::exists(dir / "logs"));
    EXPECT_EQ(run.status, c.errors == 0 ? 0 : 1) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    if (c.errors == 0) {
      EXPECT_FALSE(Queries(run.out).empty()) << run.out;
    } else {
      EXPECT_EQ(run.out, "");
      const std::string ending = fmt::format("no dashboard: the configuration has {} error{}\n",
                                             c.errors, c.errors == 1 ? "" : "s");
      EXPECT_TRUE(run.err.ends_with(ending)) << run.err;
    }
  }
}

// Three scripts on the real bpftrace, fired by tracepoints and an interval: a counter map keyed
// by command, a histogram and stats of read sizes, a counter and a gauge; Prometheus scrapes
// kestrix every second, and each query the dashboard holds for them gives series.
TEST(Dashboard, EveryQueryGivesDataFromPrometheus) {
  if (!RealBpftraceUsable()) GTEST_SKIP() << "bpftrace cannot attach on this machine";
  if (!fs::exists("/usr/bin/prometheus")) GTEST_SKIP() << "no prometheus";
  TempDir dir;
  const int port = FreePort();
  WriteFile(dir / "opens.bt", "tracepoint:syscalls:sys_enter_openat { @opens[comm] = count(); }\n");
  WriteFile(dir / "reads.bt",
            "tracepoint:syscalls:sys_exit_read /args->ret > 0/ {\n"
            "  @bytes = hist(args->ret);\n"
            "  @sizes = stats(args->ret);\n"
            "}\n");
  WriteFile(dir / "ticks.bt", "interval:ms:100 { @ticks = count(); @phase = nsecs % 7; }\n");
  WriteFile(dir / "kestrix.yaml",
            "port: " + std::to_string(port) + "\nlog:\n  log_path: " + (dir / "kestrix.log") +
                "\nscripts:\n"
                "  - path: " +
                (dir / "opens.bt") + "\n    var_defs: opens:countermap\n" +
                "  - path: " + (dir / "reads.bt") + "\n" +  // bytes:hist, sizes:stats by auto
                "  - path: " + (dir / "ticks.bt") + "\n    var_defs: auto\n");

  const DashboardRun made = MakeDashboard(dir / "kestrix.yaml", dir.path());
  ASSERT_EQ(made.status, 0) << made.err;
  const std::vector<std::string> queries = Queries(made.out);
  // The health of three scripts, six panels each; @opens; @bytes's heatmap and its three
  // quantiles; @sizes's count and sum; @ticks and @phase.
  ASSERT_EQ(queries.size(), 3 * 6 + 1 + 4 + 2 + 2) << made.out;

  KestrixProcess kestrix({"-c", dir / "kestrix.yaml", "--web.enable-exporter-metrics"}, dir.path());
  ASSERT_TRUE(WaitForHttp(port, "/healthz", 60s));
  PrometheusServer prometheus(dir / "prom", port);
  ASSERT_TRUE(prometheus.Ready()) << prometheus.Stderr();
  ASSERT_TRUE(prometheus.WaitForQuery("count(kestrix_bpftrace_up == 1) == 3", 60s))
      << kestrix.Stderr();

  // The probes fire on what this workload does, whatever else the machine is doing.
  const std::string workload =
      "for i in $(seq 50); do cat " + ShellQuote(dir / "opens.bt") + " >/dev/null; done";
  for (const std::string& query : queries) {
    const std::string sent = AsGrafanaSends(query);
    std::optional<size_t> series;
    PollUntil(60s, [&] {
      (void)RunInShell(workload);
      series = ResultSize(prometheus.QueryJson(sent));
      return series.value_or(0) > 0;
    });
    EXPECT_GT(series.value_or(0), 0u) << sent << "\n" << prometheus.QueryJson(sent);
  }
}

}  // namespace
}  // namespace kestrix::e2e
