// The shipped Prometheus rules (deploy/prometheus/kestrix.rules.yml) against what kestrix really
// serves: a real Prometheus loads them and scrapes kestrix, on the real bpftrace with its own
// metrics turned on; every rule must evaluate without error, every series the rules read must be
// there, and a healthy exporter must leave every alert inactive, evaluation after evaluation.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "e2e/harness.hpp"

namespace kestrix::e2e {
namespace {

fs::path ShippedRulesFile() { return SourceDir() / "deploy/prometheus/kestrix.rules.yml"; }

// The rules of the file: lines that start a recording or an alerting rule.
size_t CountRules(const std::string& rules) {
  static const std::regex rule(R"(^\s*- (record|alert): )");
  size_t n = 0;
  std::istringstream lines(rules);
  for (std::string line; std::getline(lines, line);) n += std::regex_search(line, rule) ? 1 : 0;
  return n;
}

// Every name of kestrix's series that the rules read or their annotations point to, and those
// they record.
std::set<std::string> KestrixNames(const std::string& rules) {
  static const std::regex name(R"([A-Za-z_:][A-Za-z0-9_:]*)");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(rules.begin(), rules.end(), name);
       it != std::sregex_iterator(); ++it) {
    if (it->str().find("kestrix_") != std::string::npos) names.insert(it->str());
  }
  return names;
}

// The time of the last group's last evaluation in an answer of /api/v1/rules.
std::string LastEvaluation(const std::string& json) {
  const std::string key = "\"lastEvaluation\":\"";
  size_t at = json.rfind(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return json.substr(at, json.find('"', at) - at);
}

TEST(ShippedRules, LoadAndStayQuietOnAHealthyExporter) {
  if (!RealBpftraceUsable()) GTEST_SKIP() << "bpftrace cannot attach on this machine";
  if (!fs::exists("/usr/bin/prometheus")) GTEST_SKIP() << "no prometheus";
  const fs::path rulesFile = ShippedRulesFile();
  const std::string rules = ReadFile(rulesFile);
  ASSERT_FALSE(rules.empty()) << rulesFile;

  // A script whose probe attaches, with a bound on its map's series, so that the series of
  // dropped ones is served too.
  TempDir dir;
  const int port = FreePort();
  WriteFile(dir / "reads.bt", "tracepoint:syscalls:sys_enter_read { @reads[comm] = count(); }\n");
  WriteFile(dir / "kestrix.yaml", "port: " + std::to_string(port) +
                                      "\nlog:\n  log_path: " + (dir / "kestrix.log") +
                                      "\nscript_path: " + (dir / "reads.bt") +
                                      "\nmetrics:\n  - variable: reads\n    max_series: 10000\n");
  KestrixProcess kestrix({"-c", dir / "kestrix.yaml", "--web.enable-exporter-metrics"}, dir.path());
  ASSERT_TRUE(kestrix.WaitForStderr("bpftrace started successfully", 60s)) << kestrix.Stderr();
  ASSERT_TRUE(WaitForHttp(port, "/healthz", 20s));
  // With the target's timeout served, the alert on slow scrapes compares against it.
  PrometheusServer prometheus(dir / "prom", port, {"--enable-feature=extra-scrape-metrics"},
                              "/usr/bin/prometheus", {rulesFile});
  ASSERT_TRUE(prometheus.Ready()) << prometheus.Stderr();

  // The rules' job matcher takes the job of the test's scrape, as it does those shipped.
  ASSERT_EQ(prometheus.WaitForQuery("up{job=~\"kestrix.*\"} == 1"), 1.0) << prometheus.Stderr();
  // Each series of kestrix's that the rules name is there (the recorded ones once the rate has
  // two scrapes), and so are Prometheus's own that they read.
  std::set<std::string> names = KestrixNames(rules);
  ASSERT_TRUE(names.count("instance_script:kestrix_bpf_program_run_seconds:rate5m")) << rules;
  names.insert({"scrape_duration_seconds", "scrape_timeout_seconds", "process_start_time_seconds"});
  for (const std::string& name : names) {
    EXPECT_GE(prometheus.WaitForQuery("count(" + name + ")").value_or(0), 1)
        << name << " is not among the series Prometheus holds\n"
        << prometheus.QueryJson("{__name__=~\"kestrix_.*|.*:kestrix_.*\"}");
  }

  // Three evaluations in a row: every rule evaluated without error, no alert pending or firing.
  const size_t ruleCount = CountRules(rules);
  ASSERT_GT(ruleCount, 0u);
  std::string json;
  std::string seen;
  for (int evaluation = 0; evaluation < 3; ++evaluation) {
    ASSERT_TRUE(PollUntil(20s, [&] {
      json = prometheus.RulesJson();
      const std::string last = LastEvaluation(json);
      return !last.empty() && last != seen && !last.starts_with("0001-");
    })) << json;
    seen = LastEvaluation(json);
    EXPECT_NE(json.find("\"name\":\"kestrix.recording\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"name\":\"kestrix.alerts\""), std::string::npos) << json;
    EXPECT_EQ(Count(json, "\"health\":\"ok\""), ruleCount) << json;
    EXPECT_EQ(Count(json, "\"health\":\""), ruleCount) << json;
    EXPECT_EQ(Count(json, "\"state\":\"pending\""), 0u) << json;
    EXPECT_EQ(Count(json, "\"state\":\"firing\""), 0u) << json;
    EXPECT_EQ(Count(json, "\"state\":\"inactive\""),
              ruleCount - Count(json, "\"type\":\"recording\""))
        << json;
  }
  EXPECT_TRUE(kestrix.Running()) << kestrix.Stderr();
}

}  // namespace
}  // namespace kestrix::e2e
