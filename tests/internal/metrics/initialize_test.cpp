#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "internal/exporter/registry.hpp"
#include "internal/metrics/bpftrace.hpp"
#include "pkg/prom/registry.hpp"
#include "pkg/prom/text_encoder.hpp"
#include "support/fake_bpftrace.hpp"
#include "support/log_capture.hpp"

namespace kestrix::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string GatherText(Kestrix& kestrix) {
  exporter::Registry list;
  list.Register(kestrix);
  prom::Registry reg;
  EXPECT_FALSE(reg.Register(list));
  std::string text;
  prom::EncodeText(reg.Gather(), prom::EscapingScheme::kAllowUtf8, text);
  return text;
}

TEST(Initialize, UnknownKindFailsAfterTheHandshake) {
  testing::TempDir dir;
  std::string scenario = dir.Write("s.bt", R"({"type": "attached_probes", "data": {"probes": 3}})");
  testing::StderrCapture plain;
  testing::LogCapture log;
  Kestrix kestrix;
  errors::Error err = kestrix.Initialize(testing::FakeBpftracePath(), scenario, "a,b:bad");
  EXPECT_EQ(err.message(), R"(unknown variable definition: "bad")");
  // bpftrace was started and its handshake ran before the definitions were parsed. It counts
  // the probe the prepared script adds; the log counts the script's own, as the probes gauge
  // does.
  EXPECT_THAT(plain.Text(), HasSubstr("bpftrace started successfully (attached to 3 probes)"));
  // Nothing of the failed call was kept.
  EXPECT_EQ(GatherText(kestrix), "");
  EXPECT_THAT(log.At(logger::Level::kWarning),
              ::testing::Contains("Kestrix not initialized, skipping collection"));
  EXPECT_EQ(kestrix.scriptName(), "");
}

TEST(Initialize, ProgramThatCannotStart) {
  testing::TempDir dir;
  std::string script = dir.Write("x.bt", "k:f { @a = 1; }");
  testing::StderrCapture plain;
  testing::LogCapture log;
  Kestrix kestrix;
  errors::Error err = kestrix.Initialize("/nonexistent/bpftrace", script, "a");
  EXPECT_EQ(err.message(), "fork/exec /nonexistent/bpftrace: no such file or directory");
  // It runs the prepared copy of the script, with the script's folder for its includes.
  EXPECT_THAT(plain.Text(),
              HasSubstr("starting `/nonexistent/bpftrace -f json -I " + dir.path().string()));
  EXPECT_THAT(plain.Text(), HasSubstr("/x.bt`..."));
  // A bpftrace whose version cannot be told is driven as the oldest line.
  EXPECT_THAT(log.At(logger::Level::kWarning),
              ElementsAre(HasSubstr("Cannot tell the bpftrace version")));
}

TEST(Initialize, AScriptThatCannotBeReadFailsBeforeBpftraceStarts) {
  testing::StderrCapture plain;
  Kestrix kestrix;
  errors::Error err = kestrix.Initialize(testing::FakeBpftracePath(), "/nonexistent/x.bt", "a");
  EXPECT_EQ(err.message(), "open /nonexistent/x.bt: No such file or directory");
  EXPECT_EQ(plain.Text().find("starting"), std::string::npos);
}

TEST(Initialize, UndecodableProbeReport) {
  testing::TempDir dir;
  std::string scenario =
      dir.Write("s.bt", R"({"type": "attached_probes", "data": {"probes": "many"}})");
  testing::StderrCapture plain;
  Kestrix kestrix;
  EXPECT_EQ(kestrix.Initialize(testing::FakeBpftracePath(), scenario, "a").message(),
            R"("probes" "many" is not a 64-bit integer)");
}

TEST(Initialize, NoProbesReportedGivesAZeroGauge) {
  testing::TempDir dir;
  std::string scenario = dir.Write("my-probe.new.bt", "Attaching...\n%exit 0\n");
  testing::StderrCapture plain;
  testing::LogCapture log;
  Kestrix kestrix;
  ASSERT_FALSE(kestrix.Initialize(testing::FakeBpftracePath(), scenario, "hits:countermap"));
  EXPECT_EQ(kestrix.scriptName(), "my-probe");
  // A name outside the classic character set is written quoted in this exposition form.
  EXPECT_THAT(GatherText(kestrix), HasSubstr("\n{\"bpftrace_my-probe_probes_total\"} 0\n"));
}

TEST(Initialize, DescribeSendsEveryDescriptor) {
  testing::TempDir dir;
  std::string scenario =
      dir.Write("tcp.bt", R"({"type": "attached_probes", "data": {"probes": 1}})");
  testing::StderrCapture plain;
  Kestrix kestrix;
  std::set<std::string> names;
  kestrix.Describe([&](const prom::Desc& d) { names.insert(d.fqName()); });
  EXPECT_TRUE(names.empty());
  ASSERT_FALSE(kestrix.Initialize(testing::FakeBpftracePath(), scenario, "a:hist,b:map"));
  kestrix.Describe([&](const prom::Desc& d) { names.insert(d.fqName()); });
  EXPECT_EQ(names,
            (std::set<std::string>{"bpftrace_tcp_probes_total", "bpftrace_tcp_lost_events_total",
                                   "bpftrace_tcp_a", "bpftrace_tcp_b"}));
}

// A bpftrace that never reports its probes fails the start at the bound, is ended, and leaves
// nothing behind; one still waited for is cut short by Stop from another thread, however long the
// bound, and no Restart follows.
TEST(Initialize, ABpftraceThatDoesNotReportIsEndedAtTheBoundOrAtStop) {
  testing::TempDir dir;
  std::string scenario = dir.Write("s.bt", "Attaching...\n%sleep 120\n");
  {
    testing::StderrCapture plain;
    Kestrix kestrix;
    errors::Error err = kestrix.Initialize(testing::FakeBpftracePath(), scenario, "a", {}, {},
                                           std::chrono::milliseconds(200));
    EXPECT_EQ(err.message(), "bpftrace did not report its attached probes within 0.2s");
    EXPECT_FALSE(kestrix.Bpftrace().pid);
    EXPECT_EQ(kestrix.scriptName(), "");
  }
  testing::StderrCapture plain;
  Kestrix kestrix;
  std::thread stopper([&] {
    EXPECT_TRUE(plain.WaitFor("cannot parse JSON of line Attaching...", std::chrono::seconds(10)));
    kestrix.Stop();
  });
  errors::Error err = kestrix.Initialize(testing::FakeBpftracePath(), scenario, "a", {}, {},
                                         std::chrono::minutes(10));
  stopper.join();
  EXPECT_EQ(err.message(), "bpftrace was stopped before it reported its probes");
  EXPECT_EQ(kestrix.Restart().message(), "the collector has stopped");
  EXPECT_THAT(plain.Text(), ::testing::Not(HasSubstr("bpftrace process exited")));
}

}  // namespace
}  // namespace kestrix::metrics
