// kestrix's own metrics: nothing unless enabled; the families with their types and help texts;
// whether a collection read its whole answer, for every way a collection ends; that only the
// same gathering's collection is reported; and the bpftrace child as it runs and after it ends.
#include "internal/metrics/self_metrics.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "dump_ends.hpp"
#include "internal/exporter/registry.hpp"
#include "pkg/prom/gatherer.hpp"
#include "pkg/prom/registry.hpp"
#include "pkg/prom/text_encoder.hpp"
#include "support/fake_bpftrace.hpp"
#include "support/log_capture.hpp"

namespace kestrix::metrics {
namespace {

using logger::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::chrono::milliseconds kSelfLineWait{100};
constexpr const char* kSelfA = R"({"type": "map", "data": {"@a": 1}})";
constexpr const char* kSelfB = R"({"type": "map", "data": {"@b": 2}})";

const BuildInfo kSelfBuild{.version = "1.2.3", .revision = "0123456789abcdef"};

std::string SelfText(prom::Gatherer&& gatherer) {
  prom::Gathering g = std::move(gatherer).Finish();
  EXPECT_EQ(g.err.message(), "");
  std::string text;
  prom::EncodeText(g, prom::EscapingScheme::kAllowUtf8, text);
  return text;
}

// The value of the sample line that starts with `series` and a space, or NaN.
double SelfValue(const std::string& text, const std::string& series) {
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return std::nan("");
  return std::stod(text.substr(at + series.size() + 2));
}

class SelfMetricsTest : public ::testing::Test {
 protected:
  SelfMetricsTest() { scripts_.Add(kestrix_ptr_); }

  testing::LogCapture log_;
  std::shared_ptr<Kestrix> kestrix_ptr_ = std::make_shared<Kestrix>(kSelfLineWait);
  Kestrix& kestrix_ = *kestrix_ptr_;
  Scripts scripts_;
  ReloadStatus reloads_{std::chrono::system_clock::time_point(std::chrono::seconds(1000))};
  SelfMetrics self_{scripts_, reloads_, kSelfBuild};
};

TEST_F(SelfMetricsTest, EmitsNothingUntilEnabled) {
  prom::Gatherer gatherer;
  self_.Collect(gatherer);
  EXPECT_EQ(SelfText(std::move(gatherer)), "");
}

TEST_F(SelfMetricsTest, FamiliesAsTheClientLibrariesNameThem) {
  self_.Enable();
  prom::Gatherer gatherer;
  self_.Collect(gatherer);
  std::string text = SelfText(std::move(gatherer));
  const struct {
    const char* name;
    const char* type;
    const char* help;
  } families[] = {
      {"process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds."},
      {"process_resident_memory_bytes", "gauge", "Resident memory size in bytes."},
      {"process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes."},
      {"process_open_fds", "gauge", "Number of open file descriptors."},
      {"process_max_fds", "gauge", "Maximum number of open file descriptors."},
      {"process_start_time_seconds", "gauge",
       "Start time of the process since unix epoch in seconds."},
      {"process_threads", "gauge", "Number of OS threads in the process."},
      {"kestrix_bpftrace_up", "gauge", "Whether the bpftrace child runs (1) or not (0)."},
      {"kestrix_bpftrace_read_bytes_total", "counter",
       "Bytes kestrix read from the output of bpftrace."},
      {"kestrix_bpftrace_read_lines_total", "counter",
       "Lines kestrix read from the output of bpftrace."},
  };
  for (const auto& f : families) {
    EXPECT_THAT(text, HasSubstr(fmt::format("# HELP {} {}\n# TYPE {} {}\n", f.name, f.help, f.name,
                                            f.type)))
        << text;
  }
  EXPECT_THAT(text, HasSubstr("# TYPE kestrix_build_info gauge\n"
                              "kestrix_build_info{bpftrace_version=\"unknown\",revision="
                              "\"0123456789abcdef\",version=\"1.2.3\"} 1\n"));
  // No bpftrace was started, and no collection ran in this gathering.
  EXPECT_EQ(SelfValue(text, "kestrix_bpftrace_up{script=\"\"}"), 0);
  EXPECT_EQ(SelfValue(text, "kestrix_bpftrace_read_bytes_total{script=\"\"}"), 0);
  // The start is the first load of the configuration.
  EXPECT_EQ(SelfValue(text, "kestrix_config_last_reload_successful"), 1);
  EXPECT_EQ(SelfValue(text, "kestrix_config_last_reload_success_timestamp_seconds"), 1000);
  EXPECT_THAT(text, Not(HasSubstr("kestrix_bpftrace_start_time_seconds")));
  EXPECT_THAT(text, Not(HasSubstr("kestrix_scrape_")));
  EXPECT_GT(SelfValue(text, "process_resident_memory_bytes"), 0);
  EXPECT_GE(SelfValue(text, "process_threads"), 1);
  EXPECT_GE(SelfValue(text, "process_open_fds"), 3);
  EXPECT_THAT(log_.At(Level::kWarning), IsEmpty());
}

TEST_F(SelfMetricsTest, WithoutProcTheRestIsStillServed) {
  testing::TempDir empty;
  SelfMetrics self(scripts_, reloads_, kSelfBuild, empty.path());
  self.Enable();
  prom::Gatherer gatherer;
  self.Collect(gatherer);
  std::string text = SelfText(std::move(gatherer));
  EXPECT_THAT(text, Not(HasSubstr("process_")));
  EXPECT_THAT(text, HasSubstr("kestrix_build_info{"));
  EXPECT_THAT(text, HasSubstr("kestrix_bpftrace_up{script=\"\"} 0\n"));
  EXPECT_THAT(log_.At(Level::kWarning),
              ElementsAre(StartsWith("Cannot read the exporter's process metrics: open " +
                                     empty.path() + "/stat: ")));
}

// One gathering as the exporter makes it: the bpftrace collector's collection over `lines`
// (after the last one, the wait times out; kEnd for `end`), then the self collector.
struct SelfCase {
  const char* name;
  bpftrace::DumpMarks marks;
  std::vector<std::string> lines;
  bool endOfOutput;     // the output ends after the lines rather than going quiet
  bool deadlinePassed;  // the scraper's deadline has come already
  double success;
};

TEST_F(SelfMetricsTest, ScrapeSuccessSaysWhetherTheWholeAnswerWasRead) {
  const SelfCase cases[] = {
      {"every variable, no end marks", {}, {kSelfA, kSelfB}, false, false, 1},
      {"the dump's end, a variable not printed",
       kMarker,
       {kBeginLine, kSelfA, kMarkerLine},
       false,
       false,
       1},
      {"every variable, but the dump's end never came",
       kMarker,
       {kBeginLine, kSelfA, kSelfB},
       false,
       false,
       0},
      {"the line wait ran out", {}, {kSelfA}, false, false, 0},
      {"the scrape's deadline came", {}, {kSelfA}, false, true, 0},
      {"a line that cannot be decoded", {}, {kSelfA, "{not json"}, false, false, 0},
      {"bpftrace is gone", kMarker, {kSelfA}, true, false, 0},
  };
  self_.Enable();
  for (const SelfCase& c : cases) {
    ASSERT_FALSE(kestrix_.UseDefinitions("/opt/s.bt", "a,b", c.marks));
    prom::Sink::Deadline deadline;
    if (c.deadlinePassed) deadline = std::chrono::steady_clock::now();
    prom::Gatherer gatherer({}, deadline);
    size_t next = 0;
    kestrix_.ReadAnswer(gatherer, [&](std::chrono::milliseconds) -> bpftrace::LineRead {
      if (next < c.lines.size()) return {bpftrace::LineRead::kLine, c.lines[next++], 0};
      return {c.endOfOutput ? bpftrace::LineRead::kEnd : bpftrace::LineRead::kTimedOut, {}, 0};
    });
    self_.Collect(gatherer);
    std::string text = SelfText(std::move(gatherer));
    EXPECT_EQ(SelfValue(text, "kestrix_scrape_success{script=\"s\"}"), c.success) << c.name << "\n"
                                                                                  << text;
    EXPECT_GE(SelfValue(text, "kestrix_scrape_duration_seconds{script=\"s\"}"), 0) << c.name << "\n"
                                                                                   << text;
    EXPECT_THAT(text, HasSubstr("# TYPE kestrix_scrape_duration_seconds gauge\n")) << c.name;
    EXPECT_THAT(text, HasSubstr("# TYPE kestrix_scrape_success gauge\n")) << c.name;
  }
}

TEST_F(SelfMetricsTest, OnlyTheSameGatheringsCollectionIsReported) {
  ASSERT_FALSE(kestrix_.UseDefinitions("/opt/s.bt", "a"));
  self_.Enable();
  prom::Gatherer collected;
  kestrix_.ReadAnswer(collected, [](std::chrono::milliseconds) {
    return bpftrace::LineRead{bpftrace::LineRead::kTimedOut, {}, 0};
  });
  // Another gathering, in which the bpftrace collector did not run: its figures would be the
  // other gathering's.
  prom::Gatherer other;
  self_.Collect(other);
  EXPECT_THAT(SelfText(std::move(other)), Not(HasSubstr("kestrix_scrape_")));
  self_.Collect(collected);
  EXPECT_THAT(SelfText(std::move(collected)),
              HasSubstr("kestrix_scrape_success{script=\"s\"} 0\n"));
}

TEST_F(SelfMetricsTest, AfterTheBpftraceCollectorInOneGathering) {
  // Registered as the entry registers them. The bpftrace collector has no bpftrace: its
  // collection is skipped, and reported as one that did not read an answer.
  exporter::Registry list;
  list.Register(scripts_);
  list.Register(self_);
  prom::Registry registry;
  ASSERT_FALSE(registry.Register(list));
  self_.Enable();
  prom::Gathering g = registry.Gather();
  std::string text;
  prom::EncodeText(g, prom::EscapingScheme::kAllowUtf8, text);
  EXPECT_THAT(text, HasSubstr("kestrix_scrape_success{script=\"\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("kestrix_scrape_duration_seconds{script=\"\"} 0\n"));
}

TEST_F(SelfMetricsTest, TheBpftraceChild) {
  testing::StderrCapture plain;  // the child's start and end are told on standard error
  testing::TempDir dir;
  const std::string scenario =
      dir.Write("s.bt", "{\"type\": \"attached_probes\", \"data\": {\"probes\": 1}}\n");
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_FALSE(kestrix_.Initialize(testing::FakeBpftracePath(), scenario, "a"));
  const double after =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  self_.Enable();

  prom::Gatherer running;
  self_.Collect(running);
  std::string text = SelfText(std::move(running));
  EXPECT_EQ(SelfValue(text, "kestrix_bpftrace_up{script=\"s\"}"), 1) << text;
  EXPECT_GE(SelfValue(text, "kestrix_bpftrace_start_time_seconds{script=\"s\"}"), before) << text;
  EXPECT_LE(SelfValue(text, "kestrix_bpftrace_start_time_seconds{script=\"s\"}"), after) << text;
  // The probe report, read by the start-up handshake, with its line feed.
  const double reportBytes =
      std::string(R"({"type": "attached_probes", "data": {"probes": 2}})").size() + 1;
  EXPECT_EQ(SelfValue(text, "kestrix_bpftrace_read_lines_total{script=\"s\"}"), 1) << text;
  EXPECT_EQ(SelfValue(text, "kestrix_bpftrace_read_bytes_total{script=\"s\"}"), reportBytes)
      << text;
  // The fake plays bpftrace 0.17.0 unless told otherwise.
  EXPECT_THAT(text, HasSubstr("kestrix_build_info{bpftrace_version=\"0.17.0\","));

  kestrix_.Stop();
  prom::Gatherer ended;
  self_.Collect(ended);
  text = SelfText(std::move(ended));
  EXPECT_EQ(SelfValue(text, "kestrix_bpftrace_up{script=\"s\"}"), 0) << text;
  EXPECT_GE(SelfValue(text, "kestrix_bpftrace_start_time_seconds{script=\"s\"}"), before) << text;
}

}  // namespace
}  // namespace kestrix::metrics
