// The set of scripts on the fake bpftrace: every child in one gathering, a child's end handed to
// the policy (also one that came before the set was made) and the child started again after its
// backoff, and a new configuration applied: what did not change keeps its child, what changed
// gets a new one, and a new child that fails leaves the set as it was.
#include "internal/metrics/scripts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/exporter/registry.hpp"
#include "pkg/prom/gatherer.hpp"
#include "pkg/prom/registry.hpp"
#include "pkg/prom/text_encoder.hpp"
#include "support/fake_bpftrace.hpp"
#include "support/log_capture.hpp"
#include "support/wait_until.hpp"

namespace kestrix::metrics {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kReport = R"({"type": "attached_probes", "data": {"probes": 1}})";

// A script that reports its probe, then answers every signal with its counter `@n`.
std::string Counting() { return std::string(kReport) + "\n@signal\n%count n\n"; }

// How a child ended, as the policy heard it.
struct Ended {
  std::string script;
  std::string text;
  size_t scripts;
};

class ScriptSet : public ::testing::Test {
 protected:
  void SetUp() override {
    scripts_.OnExit([this](const std::string& script, const bpftrace::ChildExit& exit, size_t all) {
      {
        std::lock_guard lock(mu_);
        ended_.push_back({script, exit.text, all});
      }
      if (restart_) scripts_.RestartLater(script, exit.Why());
    });
    list_.Register(scripts_);
    EXPECT_FALSE(prom_.Register(list_));
  }

  config::ScriptSettings Script(const std::string& name, const std::string& scenario) {
    return {dir_.Write(name + ".bt", scenario), "n:counter", {}};
  }

  std::string Gather() {
    prom::Gathering g = prom_.Gather();
    std::string text;
    prom::EncodeText(g, prom::EscapingScheme::kAllowUtf8, text);
    return text;
  }

  std::vector<Ended> Ends() {
    std::lock_guard lock(mu_);
    return ended_;
  }

  // The collectors of the set, by script.
  std::map<std::string, const Kestrix*> Collectors() const {
    std::map<std::string, const Kestrix*> by;
    for (const Scripts::Member& m : scripts_.Members())
      by[m.collector->scriptName()] = m.collector.get();
    return by;
  }

  testing::LogCapture log_;
  testing::StderrCapture plain_;
  testing::TempDir dir_;
  std::string bpftrace_ = testing::FakeBpftracePath();
  std::mutex mu_;
  std::vector<Ended> ended_;
  bool restart_ = true;
  // The registries outlive the set, which they hold a reference to.
  exporter::Registry list_;
  prom::Registry prom_;
  Scripts scripts_;
};

TEST_F(ScriptSet, EveryChildAnswersInOneGathering) {
  ASSERT_FALSE(scripts_.Start(bpftrace_, {Script("tcp", Counting()), Script("udp", Counting())}));
  EXPECT_EQ(scripts_.Size(), 2u);
  EXPECT_EQ(scripts_.BpftraceVersion(), "0.17.0");
  for (int i = 1; i <= 2; ++i) {
    std::string text = Gather();
    EXPECT_THAT(text, HasSubstr("\nbpftrace_tcp_n " + std::to_string(i) + "\n"));
    EXPECT_THAT(text, HasSubstr("\nbpftrace_udp_n " + std::to_string(i) + "\n"));
  }
  EXPECT_TRUE(Ends().empty());
}

TEST_F(ScriptSet, AFailedChildIsLeftOutThenStartedAgainAfterItsBackoff) {
  // udp's child ends with status 3 a moment after it reports its probe, each time it starts.
  ASSERT_FALSE(
      scripts_.Start(bpftrace_, {Script("tcp", Counting()),
                                 Script("udp", std::string(kReport) + "\n%sleep 0.8\n%exit 3\n")}));
  ASSERT_TRUE(testing::WaitUntil(std::chrono::seconds(5), [&] { return !Ends().empty(); }));
  EXPECT_EQ(Ends()[0].script, "udp");
  EXPECT_EQ(Ends()[0].text, "exit status 3");
  EXPECT_EQ(Ends()[0].scripts, 2u);
  std::string text = Gather();
  EXPECT_THAT(text, HasSubstr("bpftrace_tcp_probes_total 1"));
  EXPECT_THAT(text, Not(HasSubstr("bpftrace_udp_")));
  EXPECT_TRUE(scripts_.Members()[1].down);

  // Started again a second later; it fails again, and then waits twice as long.
  ASSERT_TRUE(testing::WaitUntil(std::chrono::seconds(5), [&] { return Ends().size() >= 2; }));
  EXPECT_THAT(log_.Lines(),
              Contains("error: Script udp is down (exit status 3); bpftrace starts again in 1s"));
  EXPECT_THAT(log_.Lines(), Contains("info: Starting bpftrace again for script udp"));
  EXPECT_THAT(log_.Lines(), Contains("info: Script udp is up again"));
  EXPECT_TRUE(testing::WaitUntil(std::chrono::seconds(1), [&] {
    std::vector<std::string> lines = log_.Lines();
    return std::find(lines.begin(), lines.end(),
                     "error: Script udp is down (exit status 3); bpftrace starts again in 2s") !=
           lines.end();
  }));
}

// Scripts "a" (@b_c) and "a_b" (@c) both name a family bpftrace_a_b_c: the one gathered second,
// a_b, gives way, and only it: its collection counts as incomplete, the log says why, and "a" is
// served whole.
TEST_F(ScriptSet, AFaultInOneScriptsSamplesCostsThatScriptOnly) {
  auto script = [&](const std::string& name, const std::string& var) {
    return config::ScriptSettings{
        dir_.Write(name + ".bt", std::string(kReport) + "\n@signal\n%count " + var + "\n"),
        var + ":counter",
        {}};
  };
  ASSERT_FALSE(scripts_.Start(bpftrace_, {script("a_b", "c"), script("a", "b_c")}));
  scripts_.ServeScrapeFigures();
  for (int scrape = 1; scrape <= 2; ++scrape) {
    prom::Gatherer gatherer;
    scripts_.Collect(gatherer);
    prom::Gathering g = std::move(gatherer).Finish();
    EXPECT_FALSE(g.err) << g.err.message();
    scripts_.Gathered(g);
    std::string text;
    prom::EncodeText(g, prom::EscapingScheme::kAllowUtf8, text);
    EXPECT_THAT(text, HasSubstr("\nbpftrace_a_b_c " + std::to_string(scrape) + "\n"));
    EXPECT_THAT(text, HasSubstr("bpftrace_a_probes_total 1\n"));
    EXPECT_THAT(text, Not(HasSubstr("bpftrace_a_b_probes_total")));
    // How each collection went is served outside the scripts' parts: the left-out one says so.
    EXPECT_THAT(text, HasSubstr("kestrix_scrape_success{script=\"a\"} 1\n"));
    EXPECT_THAT(text, HasSubstr("kestrix_scrape_success{script=\"a_b\"} 0\n"));
  }
  // Once a minute at most, whatever the scrapes.
  std::vector<std::string> lines = log_.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "warning: Script a_b is left out of this scrape, the other scripts are "
                       "served: collected metric \"bpftrace_a_b_c\" is collected by \"a\" too"),
            1);
}

TEST_F(ScriptSet, AnEndBeforeTheSetIsMadeReachesThePolicyOnceItIs) {
  // bpftrace refuses the script: it ends before it reports any probe.
  restart_ = false;
  ASSERT_FALSE(scripts_.Start(bpftrace_, {Script("tcp", "%exit 1\n")}));
  ASSERT_TRUE(testing::WaitUntil(std::chrono::seconds(5), [&] { return !Ends().empty(); }));
  EXPECT_EQ(Ends()[0].script, "tcp");
  EXPECT_EQ(Ends()[0].text, "exit status 1");
  EXPECT_EQ(Ends()[0].scripts, 1u);  // the one script: the program decides to end
}

TEST_F(ScriptSet, ApplyKeepsWhatDidNotChangeAndStartsWhatDidFirst) {
  config::ScriptSettings tcp = Script("tcp", Counting());
  config::ScriptSettings udp = Script("udp", Counting());
  ASSERT_FALSE(scripts_.Start(bpftrace_, {tcp, udp}));
  Gather();
  const std::map<std::string, const Kestrix*> before = Collectors();

  // udp's file changes, dns comes.
  udp = Script("udp", Counting() + "# changed\n");
  config::ScriptSettings dns = Script("dns", Counting());
  ASSERT_FALSE(scripts_.Apply(bpftrace_, {tcp, udp, dns}));
  std::map<std::string, const Kestrix*> after = Collectors();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after["tcp"], before.at("tcp"));
  EXPECT_NE(after["udp"], before.at("udp"));
  // The child that stayed counts on; the new ones from their start.
  std::string text = Gather();
  EXPECT_THAT(text, HasSubstr("\nbpftrace_tcp_n 2\n"));
  EXPECT_THAT(text, HasSubstr("\nbpftrace_udp_n 1\n"));
  EXPECT_THAT(text, HasSubstr("\nbpftrace_dns_n 1\n"));

  // A change whose child fails leaves the set as it was; so does one whose definitions do not
  // fit the script.
  config::ScriptSettings refused = Script("udp", "%exit 1\n");
  errors::Error err = scripts_.Apply(bpftrace_, {tcp, refused, dns});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), refused.path + ": bpftrace ended as it started");
  config::ScriptSettings badDefs = udp;
  badDefs.varDefs = "n:colour";
  EXPECT_TRUE(scripts_.Apply(bpftrace_, {tcp, badDefs, dns}));
  EXPECT_EQ(Collectors(), after);
  text = Gather();
  EXPECT_THAT(text, HasSubstr("\nbpftrace_udp_n 2\n"));

  // A script that goes is stopped, and its end is not the policy's business.
  ASSERT_FALSE(scripts_.Apply(bpftrace_, {tcp}));
  EXPECT_EQ(scripts_.Size(), 1u);
  text = Gather();
  EXPECT_THAT(text, Not(HasSubstr("bpftrace_udp_")));
  EXPECT_THAT(text, Not(HasSubstr("bpftrace_dns_")));
  EXPECT_TRUE(Ends().empty());
}

// A script whose bpftrace never reports its probes, as a hung one does.
std::string Hung() { return "Attaching...\n%sleep 120\n"; }

TEST_F(ScriptSet, AChildThatDoesNotReportInTimeFailsTheStartOrTheApplication) {
  // Long enough for a loaded machine to start the counting child, which must report in time.
  const std::chrono::milliseconds bound(2000);
  config::ScriptSettings tcp = Script("tcp", Counting());
  config::ScriptSettings hung = Script("hung", Hung());
  errors::Error err = scripts_.Start(bpftrace_, {tcp, hung}, bound);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), hung.path + ": bpftrace did not report its attached probes within 2s");
  EXPECT_EQ(scripts_.Size(), 0u);

  // Once started, a reload that brings the hung script is refused and the set serves on.
  ASSERT_FALSE(scripts_.Start(bpftrace_, {tcp}, bound));
  err = scripts_.Apply(bpftrace_, {tcp, hung}, bound);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), hung.path + ": bpftrace did not report its attached probes within 2s");
  EXPECT_EQ(scripts_.Size(), 1u);
  EXPECT_THAT(Gather(), HasSubstr("\nbpftrace_tcp_n 1\n"));
  EXPECT_TRUE(Ends().empty());
}

TEST_F(ScriptSet, CancelCutsAnApplicationShortWhileTheSetServesOn) {
  config::ScriptSettings tcp = Script("tcp", Counting());
  ASSERT_FALSE(scripts_.Start(bpftrace_, {tcp}));
  errors::Error applied;
  // However long the bound, the stop does not wait for it.
  std::thread reload([&] {
    applied = scripts_.Apply(bpftrace_, {tcp, Script("hung", Hung())}, std::chrono::minutes(10));
  });
  ASSERT_TRUE(plain_.WaitFor("cannot parse JSON of line Attaching...", std::chrono::seconds(10)));
  scripts_.Cancel();
  reload.join();
  EXPECT_EQ(applied.message(), "the exporter is stopping");
  // What served serves until the stop; nothing more is applied.
  EXPECT_THAT(Gather(), HasSubstr("\nbpftrace_tcp_n 1\n"));
  EXPECT_EQ(scripts_.Size(), 1u);
  EXPECT_EQ(scripts_.Apply(bpftrace_, {tcp}).message(), "the exporter is stopping");
  scripts_.Stop();
  EXPECT_FALSE(scripts_.Members()[0].collector->Bpftrace().running);
}

TEST_F(ScriptSet, ARestartThatDoesNotReportInTimeBacksOff) {
  // udp's child reports its probe and fails a moment later; every child after it hangs.
  const std::string marker = dir_ / "udp-started";
  const std::string bpftrace =
      testing::WriteShellBpftrace(dir_ / "bpftrace.sh",
                                  "report() { echo '{\"type\": \"attached_probes\", \"data\": "
                                  "{\"probes\": 1}}'; }\n"
                                  "case \"$script\" in\n"
                                  "  *udp.bt)\n"
                                  "    if [ -e " +
                                      marker +
                                      " ]; then exec sleep 120; fi\n"
                                      "    touch " +
                                      marker +
                                      "; report; sleep 0.3; exit 3 ;;\n"
                                      "  *) report; exec sleep 120 ;;\n"
                                      "esac\n");
  ASSERT_FALSE(scripts_.Start(bpftrace, {Script("tcp", ""), Script("udp", "")},
                              std::chrono::milliseconds(300)));
  EXPECT_TRUE(testing::WaitUntil(std::chrono::seconds(10), [&] {
    std::vector<std::string> lines = log_.Lines();
    return std::find(lines.begin(), lines.end(),
                     "error: Script udp could not start again: bpftrace did not report its "
                     "attached probes within 0.3s; next try in 2s") != lines.end();
  })) << ::testing::PrintToString(log_.Lines());
  EXPECT_TRUE(scripts_.Members()[1].down);
  EXPECT_FALSE(scripts_.Members()[1].collector->Bpftrace().running);
}

}  // namespace
}  // namespace kestrix::metrics
