// kestrix's own metrics: nothing unless enabled; the families with their types and help texts;
// whether a collection read its whole answer, for every way a collection ends, served with the
// collection itself; and the bpftrace child as it runs and after it ends.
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
                                     empty.path().string() + "/stat: ")));
}

// Whether a collection read its whole answer, for every way it ends: what the set of scripts
// serves as kestrix_scrape_success.
struct SelfCase {
  const char* name;
  bpftrace::DumpMarks marks;
  std::vector<std::string> lines;
  bool endOfOutput;     // the output ends after the lines rather than going quiet
  bool deadlinePassed;  // the scraper's deadline has come already
  bool complete;
};

TEST_F(SelfMetricsTest, ACollectionIsCompleteWhenItReadTheWholeAnswer) {
  const SelfCase cases[] = {
      {"every variable, no end marks", {}, {kSelfA, kSelfB}, false, false, true},
      {"the dump's end, a variable not printed",
       kMarker,
       {kBeginLine, kSelfA, kMarkerLine},
       false,
       false,
       true},
      {"every variable, but the dump's end never came",
       kMarker,
       {kBeginLine, kSelfA, kSelfB},
       false,
       false,
       false},
      {"the line wait ran out", {}, {kSelfA}, false, false, false},
      {"the scrape's deadline came", {}, {kSelfA}, false, true, false},
      {"a line that cannot be decoded", {}, {kSelfA, "{not json"}, false, false, false},
      {"bpftrace is gone", kMarker, {kSelfA}, true, false, false},
  };
  for (const SelfCase& c : cases) {
    ASSERT_FALSE(kestrix_.UseDefinitions("/opt/s.bt", "a,b", c.marks));
    prom::Sink::Deadline deadline;
    if (c.deadlinePassed) deadline = std::chrono::steady_clock::now();
    prom::Gatherer gatherer({}, deadline);
    size_t next = 0;
    Kestrix::CollectionOutcome outcome =
        kestrix_.ReadAnswer(gatherer, [&](std::chrono::milliseconds) -> bpftrace::LineRead {
          if (next < c.lines.size()) return {bpftrace::LineRead::kLine, c.lines[next++], 0};
          return {c.endOfOutput ? bpftrace::LineRead::kEnd : bpftrace::LineRead::kTimedOut, {}, 0};
        });
    EXPECT_EQ(outcome.complete, c.complete) << c.name;
    EXPECT_GE(outcome.duration.count(), 0) << c.name;
  }
}

// The figures of each script's collection come with the collection, in the gathering that made
// it, whatever the order in which the collectors are registered; only once asked for. The
// bpftrace collector here has no bpftrace: its collection is skipped, and reported as one that
// did not read an answer.
TEST_F(SelfMetricsTest, TheFiguresOfACollectionComeWithItInEitherOrder) {
  auto gather = [&](bool selfFirst) {
    exporter::Registry list;
    if (selfFirst) list.Register(self_);
    list.Register(scripts_);
    if (!selfFirst) list.Register(self_);
    prom::Registry registry;
    EXPECT_FALSE(registry.Register(list));
    std::string text;
    prom::EncodeText(registry.Gather(), prom::EscapingScheme::kAllowUtf8, text);
    return text;
  };
  self_.Enable();
  EXPECT_THAT(gather(false), Not(HasSubstr("kestrix_scrape_")));
  scripts_.ServeScrapeFigures();
  for (bool selfFirst : {false, true}) {
    std::string text = gather(selfFirst);
    EXPECT_THAT(text, HasSubstr("kestrix_scrape_success{script=\"\"} 0\n")) << selfFirst;
    EXPECT_THAT(text, HasSubstr("kestrix_scrape_duration_seconds{script=\"\"} 0\n")) << selfFirst;
  }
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
