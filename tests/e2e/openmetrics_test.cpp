// OpenMetrics on the real bpftrace: with --web.enable-openmetrics, Python's OpenMetrics parser
// reads the reply and finds the start times the protocol-buffer reply carries, and a real
// Prometheus, asking as it does by default, stores what the text form shows; without it, an
// OpenMetrics request gets the text reply, byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>

#include "e2e/harness.hpp"
#include "e2e/proto_reply.hpp"

namespace kestrix::e2e {
namespace {

// Prometheus 2's Accept header, as it scrapes by default.
constexpr const char* kPrometheusAccept =
    "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
    "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1";
constexpr const char* kOpenMetricsType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8; escaping=underscores";
constexpr const char* kPython = "/usr/bin/python3";

// Values set once, when bpftrace starts, so that every scrape shows the same: a keyed counter
// whose name ends in _total, a histogram and a summary.
constexpr const char* kScript =
    "BEGIN {\n"
    "  @calls_total[\"read\"] = count();\n"
    "  @calls_total[\"write\"] = count(); @calls_total[\"write\"] = count();\n"
    "  @lat = hist(3); @lat = hist(100);\n"
    "  @sizes = stats(5); @sizes = stats(7);\n"
    "}\n"
    "interval:s:3600 { @sizes = stats(1); }\n";

// Prints "<type> <sample name> <value>" for each sample Python's OpenMetrics parser reads from
// the file it is given; fails on a text the parser refuses.
constexpr const char* kParse =
    "import sys\n"
    "from prometheus_client.openmetrics.parser import text_string_to_metric_families\n"
    "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
    "    for s in f.samples:\n"
    "        print(f.type, s.name, repr(float(s.value)))\n";

bool PythonParserThere() {
  return RunInShell(std::string(kPython) +
                    " -c 'import prometheus_client.openmetrics.parser' 2>/dev/null")
             .exitCode == 0;
}

class OpenMetricsScrape : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RealBpftraceUsable()) GTEST_SKIP() << "bpftrace cannot attach on this machine";
    port_ = FreePort();
  }

  void Start(std::vector<std::string> extraArgs) {
    WriteFile(dir_ / "om.bt", kScript);
    WriteFile(dir_ / "kestrix.yaml",
              "port: " + std::to_string(port_) + "\nlog:\n  log_path: " + (dir_ / "kestrix.log") +
                  "\nscript_path: " + (dir_ / "om.bt") +
                  "\nvar_defs: calls_total:countermap,lat:hist,sizes:stats\n");
    std::vector<std::string> args{"-c", dir_ / "kestrix.yaml"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    started_ = WallSeconds();
    kestrix_ = std::make_unique<KestrixProcess>(args, dir_.path());
    ASSERT_TRUE(kestrix_->WaitForStderr("bpftrace started successfully", 60s))
        << kestrix_->Stderr();
    ASSERT_TRUE(WaitForHttp(port_, "/healthz", 20s));
  }

  HttpReply Scrape(const HttpHeaders& headers) {
    std::optional<HttpReply> reply = HttpRequest(port_, "GET", "/metrics", headers, 30s);
    EXPECT_TRUE(reply && reply->status == 200);
    return reply.value_or(HttpReply{});
  }

  static double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  TempDir dir_;
  int port_ = 0;
  double started_ = 0;
  std::unique_ptr<KestrixProcess> kestrix_;
};

TEST_F(OpenMetricsScrape, PythonReadsTheStartTimesOfTheProtocolBufferReply) {
  if (!PythonParserThere()) GTEST_SKIP() << "no prometheus_client for " << kPython;
  ASSERT_NO_FATAL_FAILURE(Start({"--web.enable-openmetrics"}));
  HttpReply reply = Scrape({{"Accept", kPrometheusAccept}});
  EXPECT_EQ(reply.Header("Content-Type"), kOpenMetricsType);
  EXPECT_TRUE(reply.body.ends_with("\n# EOF\n")) << reply.body;
  WriteFile(dir_ / "scrape.om", reply.body);
  ShellOutcome parsed = RunInShell(std::string(kPython) + " -c " + ShellQuote(std::string(kParse)) +
                                   " " + ShellQuote(dir_ / "scrape.om") + " 2>&1");
  ASSERT_EQ(parsed.exitCode, 0) << parsed.output << "\n" << reply.body;

  // The start time of each family, by the name its _created samples go by.
  std::map<std::string, double> created;
  std::map<std::string, std::string> types;
  std::istringstream lines(parsed.output);
  std::string type, name;
  double value = 0;
  while (lines >> type >> name >> value) {
    types[name] = type;
    if (name.ends_with("_created")) created[name] = value;
  }
  EXPECT_EQ(types["bpftrace_om_calls_total"], "counter");
  EXPECT_EQ(types["bpftrace_om_lat_bucket"], "histogram");
  EXPECT_EQ(types["bpftrace_om_sizes_sum"], "summary");

  const std::map<std::string, double> proto =
      StartTimes(DecodeFamilies(Scrape({{"Accept", kProtobuf}}).body));
  // A counter's family is named without _total in OpenMetrics, and so are its start times.
  const std::pair<const char*, const char*> alike[] = {
      {"bpftrace_om_calls_created", "bpftrace_om_calls_total"},
      {"bpftrace_om_lost_events_created", "bpftrace_om_lost_events_total"},
      {"bpftrace_om_lat_created", "bpftrace_om_lat"},
      {"bpftrace_om_sizes_created", "bpftrace_om_sizes"}};
  for (const auto& [openMetrics, family] : alike) {
    ASSERT_TRUE(created.contains(openMetrics)) << openMetrics << "\n" << parsed.output;
    EXPECT_GE(created[openMetrics], started_) << openMetrics;
    EXPECT_LE(created[openMetrics], WallSeconds()) << openMetrics;
#if KESTRIX_PROM_CREATED_TIMESTAMPS
    ASSERT_TRUE(proto.contains(family)) << family;
    EXPECT_NEAR(created[openMetrics], proto.at(family), 1e-6) << openMetrics;
#endif
  }
}

// Prometheus 2 stores the _created samples of OpenMetrics as series of their own: they show
// that it read OpenMetrics; the rest it stores as from the text form.
TEST_F(OpenMetricsScrape, PrometheusStoresWhatTheTextFormShows) {
  if (!fs::exists("/usr/bin/prometheus")) GTEST_SKIP() << "no prometheus";
  ASSERT_NO_FATAL_FAILURE(Start({"--web.enable-openmetrics"}));
  const std::string text = Scrape({}).body;
  PrometheusServer prometheus(dir_ / "prom", port_);
  ASSERT_TRUE(prometheus.Ready()) << prometheus.Stderr();
  ASSERT_EQ(prometheus.WaitForQuery("up{job=\"kestrix\"} == 1"), 1.0) << prometheus.Stderr();
  EXPECT_GE(prometheus.WaitForQuery("bpftrace_om_calls_created").value_or(0), started_);

  const char* const series[] = {
      "bpftrace_om_calls_total{key=\"read\"}",
      "bpftrace_om_calls_total{key=\"write\"}",
      "bpftrace_om_lat_bucket{le=\"+Inf\"}",
      "bpftrace_om_sizes_count",
      "bpftrace_om_sizes_sum",
  };
  for (const char* s : series) {
    std::optional<double> served = SeriesValue(text, s);
    ASSERT_TRUE(served) << s << "\n" << text;
    EXPECT_EQ(prometheus.WaitForQuery(s), served) << s;
  }
  // Every bucket the text form shows, under the bound it shows.
  size_t buckets = 0;
  for (size_t at = Find(text, "\nbpftrace_om_lat_bucket{le=\""); at != std::string::npos;
       at = Find(text, "\nbpftrace_om_lat_bucket{le=\"", at + 1)) {
    const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    const std::string name = line.substr(0, line.find(' '));
    EXPECT_EQ(prometheus.WaitForQuery(name), SeriesValue(text, name)) << name;
    ++buckets;
  }
  EXPECT_GE(buckets, 3u) << text;
  EXPECT_EQ(prometheus.WaitForQuery("count(bpftrace_om_lat_bucket)"), buckets);
}

TEST_F(OpenMetricsScrape, WithoutTheOptionOpenMetricsGetsTheTextReply) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  const HttpReply text = Scrape({});
  for (const char* accept : {kPrometheusAccept, "application/openmetrics-text;version=1.0.0"}) {
    const HttpReply openMetrics = Scrape({{"Accept", accept}});
    EXPECT_EQ(openMetrics.Header("Content-Type"), text.Header("Content-Type")) << accept;
    EXPECT_EQ(openMetrics.body, text.body) << accept;
  }
  EXPECT_EQ(text.Header("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(text.body.find("# EOF"), std::string::npos) << text.body;
}

}  // namespace
}  // namespace kestrix::e2e
