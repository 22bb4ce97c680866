#include "pkg/bpftrace/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pkg/sync/cond_var.hpp"
#include "pkg/sync/mutex.hpp"
#include "support/fake_bpftrace.hpp"

namespace kestrix::bpftrace {
namespace {

using std::chrono::milliseconds;
using testing::FakeBpftracePath;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::StderrCapture;
using testing::TempDir;

// It has no line feed at its end: a scenario that goes on after the report must add one.
constexpr const char* kAttached2 = R"({"type": "attached_probes", "data": {"probes": 2}})";

// Counts the occurrences of `needle` in `text`.
size_t Count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  // The search goes on one character after the last match, so overlapping matches count too: "aa"
  // is found twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A null pointer means that the process could not be made. When only Start fails, the test is
// marked as failed but the process is still returned, so a check for null says nothing about the
// start.
std::unique_ptr<Process> Started(const std::string& scenario) {
  errors::Result<std::unique_ptr<Process>> p = NewProcess(FakeBpftracePath(), scenario);
  EXPECT_TRUE(p.ok()) << p.error().message();
  if (!p.ok()) return nullptr;
  errors::Error err = p.value()->Start();
  // An Error counts as true when it holds a failure. That is why success is checked with
  // EXPECT_FALSE or ASSERT_FALSE throughout these tests, for the start as well as for signals.
  EXPECT_FALSE(err) << err.message();
  // The Result must be moved from, as the unique_ptr inside it cannot be copied.
  return std::move(p).value();
}

// Reads the next line of an answer within a few seconds.
std::string NextLine(OutputDrain::Listening& answer) {
  // A timeout or the end of the output marks the test as failed but does not stop it, as EXPECT is
  // used in a function that returns a value.
  LineRead r = answer.Next(milliseconds(5000));
  EXPECT_EQ(r.status, LineRead::kLine);
  return std::string(r.line);
}

// Scenario lines that start with % are orders to the fake, such as %exit 0 or %crlf; plain lines
// are printed as they stand.
struct HandshakeCase {
  std::string name;
  std::string scenario;
  // A count of 0 also covers starts that learned no number; for these the test demands that no
  // message of success appears.
  int64_t probes;
  std::vector<std::string> messages;  // plain lines expected, each once
  std::vector<std::string> absent;    // texts that must not appear
};

class Handshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(Handshake, ReadsUntilTheProbeReport) {
  const HandshakeCase& c = GetParam();
  TempDir dir;
  std::string scenario = dir.Write("scenario", c.scenario);
  StderrCapture err;
  std::unique_ptr<Process> p = Started(scenario);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->NumProbes(), c.probes);
  // The count of attached probes is told once what bpftrace says of them has been read.
  p->Settle(milliseconds(1000));
  std::string text = err.Text();
  EXPECT_EQ(Count(text, fmt::format("starting `{} -f json {}`...", FakeBpftracePath(), scenario)),
            1u)
      << text;
  for (const std::string& m : c.messages) EXPECT_EQ(Count(text, m), 1u) << m << "\n" << text;
  for (const std::string& m : c.absent) EXPECT_THAT(text, Not(HasSubstr(m)));
  if (c.probes <= 0) {
    EXPECT_THAT(text, Not(HasSubstr("bpftrace started successfully")));
  }
}

// Type and data carry over from line to line until replaced. In DataFromAnEarlierLine the first
// line brings 3 probes under type x, the second only the type attached_probes, and the result is
// 3. Lines of other types are reported by type alone, so a script's text stays out of the log.
// Output that ends before the report is no failed start: it gives 0 probes. The overlong line has
// 67108865 bytes, one more than allowed, and the report after it must still be read.
INSTANTIATE_TEST_SUITE_P(
    Cases, Handshake,
    ::testing::Values(
        HandshakeCase{"Report",
                      kAttached2,
                      2,
                      {"bpftrace started successfully (attached to 2 probes)\n"},
                      {}},
        HandshakeCase{"PlainTextFirst",
                      "Attaching 5 probes...\nhello\n"
                      R"({"type": "attached_probes", "data": {"probes": 5}})",
                      5,
                      {"cannot parse JSON of line Attaching 5 probes...: ",
                       "cannot parse JSON of line hello: ",
                       "bpftrace started successfully (attached to 5 probes)"},
                      {}},
        HandshakeCase{"PrintfBeforeReport",
                      R"({"type": "printf", "data": "secret text"})"
                      "\n"
                      R"({"type": "map", "data": {"@x": 1}})"
                      "\n" +
                          std::string(kAttached2),
                      2,
                      {"unknown output type: printf\n", "unknown output type: map\n"},
                      {"secret text"}},
        HandshakeCase{
            "ZeroProbes", R"({"type": "attached_probes", "data": {"probes": 0}})", 0, {}, {}},
        HandshakeCase{"NoProbesMember", R"({"type": "attached_probes", "data": {}})", 0, {}, {}},
        HandshakeCase{"NullData", R"({"type": "attached_probes", "data": null})", 0, {}, {}},
        HandshakeCase{"LineWithoutTypeKeepsPreviousType",
                      R"({"type": "foo", "data": 1})"
                      "\n"
                      R"({"data": 2})"
                      "\n" +
                          std::string(kAttached2),
                      2,
                      {},
                      {}},
        HandshakeCase{"DataFromAnEarlierLine",
                      R"({"type": "x", "data": {"probes": 3}})"
                      "\n"
                      R"({"type": "attached_probes"})",
                      3,
                      {"unknown output type: x\n"},
                      {}},
        HandshakeCase{"CarriageReturns",
                      "%crlf Attaching\n%crlf " + std::string(kAttached2),
                      2,
                      {"cannot parse JSON of line Attaching: "},
                      {"\r"}},
        HandshakeCase{"EmptyLine",
                      "%empty\n" + std::string(kAttached2),
                      2,
                      {"cannot parse JSON of line : "},
                      {}},
        HandshakeCase{"OutputEndsBeforeReport",
                      "Attaching\n%exit 0\n" + std::string(kAttached2),
                      0,
                      {"cannot parse JSON of line Attaching: "},
                      {}},
        HandshakeCase{"OverlongLineSkipped",
                      fmt::format("%long {}\n{}", kMaxLineBytes + 1, kAttached2),
                      2,
                      {"bpftrace output line longer than 67108864 bytes skipped"},
                      {}}),
    [](const ::testing::TestParamInfo<HandshakeCase>& info) { return info.param.name; });

TEST(Process, LineWithoutTypeIsReportedWithThePreviousType) {
  TempDir dir;
  std::string scenario = dir.Write("s", R"({"type": "foo", "data": 1})"
                                        "\n"
                                        R"({"data": 2})"
                                        "\n" +
                                            std::string(kAttached2));
  StderrCapture err;
  std::unique_ptr<Process> p = Started(scenario);
  // The second line has no type of its own and is reported under foo again. That makes two equal
  // messages, which the table above cannot express, as it wants each message exactly once.
  EXPECT_EQ(Count(err.Text(), "unknown output type: foo\n"), 2u) << err.Text();
}

TEST(Process, UndecodableProbeReportFailsStart) {
  // A number of probes that is text or a fraction, data that is a list, and a report with no data
  // seen so far are errors. An empty object or null as data is not: the table above expects 0
  // probes for these and a start that succeeds.
  const char* reports[] = {
      R"({"type": "attached_probes", "data": {"probes": "2"}})",
      R"({"type": "attached_probes", "data": {"probes": 2.5}})",
      R"({"type": "attached_probes", "data": [2]})",
      R"({"type": "attached_probes"})",  // no data at all
  };
  for (const char* report : reports) {
    TempDir dir;
    std::string scenario = dir.Write("s", report);
    StderrCapture err;
    auto p = NewProcess(FakeBpftracePath(), scenario);
    ASSERT_TRUE(p.ok());
    // True means that Start returned an error here.
    EXPECT_TRUE(p.value()->Start()) << report;
    EXPECT_EQ(p.value()->NumProbes(), 0);
    // The child keeps running after a failed handshake.
    EXPECT_FALSE(p.value()->SendSigusr1()) << report;
  }
}

TEST(Process, ArgumentsStandardStreamsAndDescriptors) {
  TempDir dir;
  // One signal releases everything after @signal, in this order: the arguments, the target of
  // standard input, the open descriptors and a line on standard error.
  std::string scenario = dir.Write(
      "s", std::string(kAttached2) + "\n@signal\n%argv\n%stdin\n%fds\n%stderr from child");
  StderrCapture err;
  std::unique_ptr<Process> p = Started(scenario);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Path(), FakeBpftracePath());
  EXPECT_EQ(p->Args(), (std::vector<std::string>{FakeBpftracePath(), "-f", "json", scenario}));
  // Listening must begin before the signal is sent. Otherwise the drain could read the answer
  // first and drop it.
  OutputDrain::Listening answer = p->Listen();
  ASSERT_FALSE(p->SendSigusr1());
  // The fake leaves out its own name, so this list is one shorter than Args. Doubled braces are
  // fmt's way to write a single one.
  EXPECT_EQ(NextLine(answer),
            fmt::format(R"({{"type": "printf", "data": ["-f", "json", "{}"]}})", scenario));
  EXPECT_EQ(NextLine(answer), R"({"type": "printf", "data": "/dev/null"})");
  // Nothing of the exporter's leaks into the child: only the three standard streams are open.
  EXPECT_EQ(NextLine(answer), R"({"type": "printf", "data": []})");
  // Standard error is shared, not captured.
  EXPECT_TRUE(err.WaitFor("from child\n", milliseconds(5000)));
}

TEST(Process, FindsAPathWithoutSlashInPath) {
  TempDir dir;
  std::string bin = dir / "bin";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(FakeBpftracePath().c_str(), (bin + "/bpftrace").c_str()), 0);
  // A directory of the same name earlier in PATH and a file without execute permission are
  // passed over.
  std::string decoyDir = dir / "dirs";
  ASSERT_EQ(::mkdir(decoyDir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((decoyDir + "/bpftrace").c_str(), 0755), 0);
  std::string noExec = dir / "noexec";
  ASSERT_EQ(::mkdir(noExec.c_str(), 0755), 0);
  dir.Write("noexec/bpftrace", "#!/bin/sh\nexit 1\n");
  std::string scenario = dir.Write("s", kAttached2);

  const char* oldPath = ::getenv("PATH");
  std::string saved = oldPath ? oldPath : "";
  // python3 for the fake's first line comes from the system directories at the end.
  ::setenv("PATH", (decoyDir + ":" + noExec + ":" + bin + ":/usr/local/bin:/usr/bin:/bin").c_str(),
           1);
  auto p = NewProcess("bpftrace", scenario);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value()->Path(), bin + "/bpftrace");
  EXPECT_EQ(p.value()->Args()[0], "bpftrace");

  StderrCapture err;
  ASSERT_FALSE(p.value()->Start());
  EXPECT_EQ(p.value()->NumProbes(), 2);
  EXPECT_THAT(err.Text(),
              HasSubstr(fmt::format("starting `{}/bpftrace -f json {}`...\n", bin, scenario)));
}

TEST(Process, StartFailures) {
  TempDir dir;
  std::string notExecutable = dir.Write("plain-file", "#!/bin/sh\n");
  struct Case {
    std::string bpftrace;
    std::string path;  // PATH while NewProcess runs
    std::string starting;
    std::string error;
  };
  // The first name has no slash and is looked for in PATH, where the folder holds no such file.
  // The other two have one, so PATH plays no part and the error comes from starting the file
  // itself.
  const Case cases[] = {
      {"bpftrace-nowhere", dir.path(), "starting `bpftrace-nowhere -f json s.bt`...",
       R"(exec: "bpftrace-nowhere": executable file not found in $PATH)"},
      {"/nonexistent/bpftrace", "/usr/bin", "starting `/nonexistent/bpftrace -f json s.bt`...",
       "fork/exec /nonexistent/bpftrace: no such file or directory"},
      {notExecutable, "/usr/bin", fmt::format("starting `{} -f json s.bt`...", notExecutable),
       fmt::format("fork/exec {}: permission denied", notExecutable)},
  };
  for (const Case& c : cases) {
    const char* oldPath = ::getenv("PATH");
    std::string saved = oldPath ? oldPath : "";
    ::setenv("PATH", c.path.c_str(), 1);
    auto p = NewProcess(c.bpftrace, "s.bt");
    ::setenv("PATH", saved.c_str(), 1);
    // Even a name that is not found in PATH does not fail here; its error is kept and comes out of
    // Start.
    ASSERT_TRUE(p.ok());
    StderrCapture err;
    errors::Error startErr = p.value()->Start();
    EXPECT_EQ(startErr.message(), c.error);
    // The command is announced before the attempt, so the message is there even when nothing could
    // be started.
    EXPECT_THAT(err.Text(), HasSubstr(c.starting + "\n"));
    // Nothing was started, so nothing can be signalled.
    EXPECT_TRUE(p.value()->SendSigusr1());
  }
}

TEST(Process, SignalsFailBeforeStart) {
  // The scenario is not read, as the child is never started.
  auto p = NewProcess(FakeBpftracePath(), "unused");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value()->SendSigusr1().message(), "os: process not started");
  EXPECT_TRUE(p.value()->SendSigint());
}

TEST(Process, CleanExitIsReportedAndTheChildIsNeverSignalledAgain) {
  TempDir dir;
  // The first signal is answered, the second makes the child exit with status 0.
  std::string scenario =
      dir.Write("s", std::string(kAttached2) + "\n@signal\n%count c\n@signal\n%exit 0\n");
  StderrCapture err;
  std::unique_ptr<Process> p = Started(scenario);
  ASSERT_NE(p, nullptr);
  OutputDrain::Listening answer = p->Listen();
  ASSERT_FALSE(p->SendSigusr1());
  EXPECT_EQ(NextLine(answer), R"({"type": "map", "data": {"@c": 1}})");
  ASSERT_FALSE(p->SendSigusr1());
  // The listener sees the end of the output once the child has gone.
  EXPECT_EQ(answer.Next(milliseconds(5000)).status, LineRead::kEnd);
  // The end of the output and the end of the process are noticed separately, so the listener's
  // kEnd does not yet prove that the exit was reported. The message has to be waited for before
  // the signals below are tried.
  ASSERT_TRUE(err.WaitFor("bpftrace process exited\n", milliseconds(5000)));
  // A colon would introduce the reason of a failure; a clean exit has none.
  EXPECT_THAT(err.Text(), Not(HasSubstr("bpftrace process exited:")));
  // Reaped: every later signal fails without reaching any process.
  errors::Error sigErr = p->SendSigusr1();
  // The text differs from the one before a start, "os: process not started", so a caller can tell
  // the two states apart.
  EXPECT_EQ(sigErr.message(), "os: process already finished");
  EXPECT_TRUE(p->SendSigint());
  // The end is lasting: each further call gives kEnd again instead of waiting for its time to run
  // out.
  EXPECT_EQ(answer.Next(milliseconds(100)).status, LineRead::kEnd);
}

TEST(Process, SigintEndsTheChildCleanly) {
  TempDir dir;
  std::string scenario = dir.Write("s", std::string(kAttached2) + "\n@sigint\n%count c\n");
  StderrCapture err;
  std::unique_ptr<Process> p = Started(scenario);
  ASSERT_NE(p, nullptr);
  OutputDrain::Listening answer = p->Listen();
  ASSERT_FALSE(p->SendSigint());
  // The count is 0 here, while the same scenario line gives 1 after a single SIGUSR1 in the test
  // above.
  EXPECT_EQ(NextLine(answer), R"({"type": "map", "data": {"@c": 0}})");
  EXPECT_TRUE(err.WaitFor("bpftrace process exited\n", milliseconds(5000)));
}

TEST(Process, PassesTheIncludeFolderBeforeTheScript) {
  TempDir dir;
  std::string scenario = dir.Write("s", std::string(kAttached2) + "\n@signal\n%argv\n");
  auto made = NewProcess(FakeBpftracePath(), scenario, "/opt/scripts");
  ASSERT_TRUE(made.ok());
  std::unique_ptr<Process> p = std::move(made).value();
  // The option and its folder stand before the script. Without a folder both are left out, as the
  // arguments in the earlier test show.
  EXPECT_EQ(p->Args(), (std::vector<std::string>{FakeBpftracePath(), "-f", "json", "-I",
                                                 "/opt/scripts", scenario}));
  StderrCapture err;
  ASSERT_FALSE(p->Start());
  EXPECT_THAT(err.Text(), HasSubstr(fmt::format("starting `{} -f json -I /opt/scripts {}`...\n",
                                                FakeBpftracePath(), scenario)));
  OutputDrain::Listening answer = p->Listen();
  ASSERT_FALSE(p->SendSigusr1());
  EXPECT_EQ(
      NextLine(answer),
      fmt::format(R"({{"type": "printf", "data": ["-f", "json", "-I", "/opt/scripts", "{}"]}})",
                  scenario));
}

TEST(Process, OutputNobodyListensForIsReadAndDropped) {
  TempDir dir;
  // Far more than the pipe holds, printed while nobody listens: bpftrace must not block.
  constexpr int kLines = 100000;
  std::string done = dir / "flooded";
  std::string scenario = dir.Write(
      "s", fmt::format("{}\n%flood {} {}\n@signal\n%count c\n", kAttached2, kLines, done));
  std::atomic<int> seen = 0;
  auto made = NewProcess(FakeBpftracePath(), scenario);
  ASSERT_TRUE(made.ok());
  std::unique_ptr<Process> p = std::move(made).value();
  ASSERT_FALSE(p->Start([&seen](std::string_view line) {
    if (line.starts_with(R"({"type": "printf")")) ++seen;
  }));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(done) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(done)) << "the writer blocked";
  // The writer is done once its last lines are in the pipe; the drain reads them soon after.
  while (seen.load() < kLines && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(seen.load(), kLines);
  // Then a listener gets the answer to its own signal, not the flood.
  OutputDrain::Listening answer = p->Listen();
  ASSERT_FALSE(p->SendSigusr1());
  EXPECT_EQ(NextLine(answer), R"({"type": "map", "data": {"@c": 1}})");
  EXPECT_EQ(p->TakeDroppedCount(), static_cast<size_t>(kLines));
  EXPECT_EQ(p->TakeDroppedCount(), 0u);
}

TEST(Process, EndStopsTheChildQuietlyAndEndsTheOutput) {
  struct Case {
    const char* name;
    std::string setup;  // scenario lines before the probe report
  };
  const Case cases[] = {
      {"SIGTERM", ""},
      {"SIGKILL after the grace, for a child that ignores SIGTERM", "%ignore 15\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string scenario = dir.Write("s", c.setup + kAttached2 + "\n");
    StderrCapture err;
    std::unique_ptr<Process> p = Started(scenario);
    ASSERT_NE(p, nullptr) << c.name;
    // The listener's thread uses this object by reference, so it must exist until the thread has
    // been joined.
    OutputDrain::Listening answer = p->Listen();
    std::thread listener([&answer] {
      // A collection waiting for its answer learns at once that none will come.
      EXPECT_EQ(answer.Next(milliseconds(60000)).status, LineRead::kEnd);
    });
    // End is called while the other thread is still inside Next. That thread must wake with kEnd;
    // a wait that ran out would give another status and fail its check.
    p->End();
    listener.join();
    // By the time End returns, the child's end must be known, so that no later signal can go to
    // its old process number.
    EXPECT_EQ(p->SendSigusr1().message(), "os: process already finished") << c.name;
    // A stop that was asked for is not news: the exit message belongs to children that end on
    // their own.
    EXPECT_THAT(err.Text(), Not(HasSubstr("bpftrace process exited"))) << c.name;
    p->End();  // again: nothing left to do
  }
}

// How a child ended on its own goes to its owner, who decides what follows (the program ends
// with a failed bpftrace when it runs one script); the process itself goes on.
TEST(Process, TheOwnerLearnsHowTheChildEnded) {
  struct Case {
    const char* name;
    std::string scenario;
    int signals;  // sent after the start
    ChildExit want;
  };
  // The text takes one of three shapes: "exit status" with its number, "signal:" with the signal's
  // name, or nothing for a clean end. Signal 9 gives "signal: killed".
  const Case cases[] = {
      {"a failure during the start",
       "%stderr ERROR: syntax error\n%exit 1\n",
       0,
       {true, "exit status 1"}},
      {"a failure after the start",
       std::string(kAttached2) + "\n@signal\n%exit 3\n",
       1,
       {true, "exit status 3"}},
      {"killed", std::string(kAttached2) + "\n@signal\n%kill 9\n", 1, {true, "signal: killed"}},
      {"a clean end", std::string(kAttached2) + "\n@signal\n%exit 0\n", 1, {false, ""}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string scenario = dir.Write("s", c.scenario);
    auto made = NewProcess(FakeBpftracePath(), scenario);
    ASSERT_TRUE(made.ok());
    std::unique_ptr<Process> p = std::move(made).value();
    sync::Mutex mu;
    sync::CondVar told;
    std::optional<ChildExit> exit;
    StderrCapture err;
    // The first argument is an empty callback for dropped lines, the last one learns of the exit.
    // In the first case the child ends before any probe report, and Start must still succeed.
    ASSERT_FALSE(p->Start({}, 0, [&](const ChildExit& e) {
      sync::MutexLock lock(mu);
      exit = e;
      told.NotifyAll();
    })) << c.name;
    // The result is ignored on purpose of the check below: what counts is how the child ended, not
    // what the signal call returned.
    for (int i = 0; i < c.signals; ++i) (void)p->SendSigusr1();
    {
      sync::MutexLock lock(mu);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // The value is tested under the lock before each wait. So an exit told before this thread
      // got here is not missed, and waking without a reason only leads to another round. The loop
      // also ends when the deadline has passed.
      while (!exit && told.WaitUntil(lock, deadline)) {
      }
      ASSERT_TRUE(exit) << c.name;
      EXPECT_EQ(exit->failed, c.want.failed) << c.name;
      EXPECT_EQ(exit->text, c.want.text) << c.name;
    }
    // The owner reports it as it sees fit: nothing is written for it here.
    EXPECT_THAT(err.Text(), Not(HasSubstr("bpftrace process exited"))) << c.name;
    // An owner that has been told must already find the process not running.
    EXPECT_FALSE(p->Running()) << c.name;
  }
}

// A child that says nothing is taken for hung once the attach timeout has passed: the start fails
// with a message that says so, and the child is ended (SIGKILL for one that ignores SIGTERM),
// quietly, since its end was asked for.
TEST(Process, AChildThatNeverReportsItsProbesFailsTheStartAndIsEnded) {
  struct Case {
    const char* name;
    std::string scenario;
  };
  const Case cases[] = {
      {"silent", "%sleep 60\n"},
      {"silent, ignoring SIGTERM", "%ignore 15\n%sleep 60\n"},
      {"printing other lines", "%every 20 Attaching...\n%sleep 60\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string scenario = dir.Write("s", c.scenario);
    auto made = NewProcess(FakeBpftracePath(), scenario);
    ASSERT_TRUE(made.ok());
    std::unique_ptr<Process> p = std::move(made).value();
    StderrCapture err;
    std::atomic<bool> told = false;
    errors::Error started = p->Start(
        {}, 0, [&told](const ChildExit&) { told = true; }, milliseconds(300));
    EXPECT_EQ(started.message(), "bpftrace did not report its attached probes within 0.3s")
        << c.name;
    EXPECT_FALSE(p->Running()) << c.name;
    EXPECT_EQ(p->SendSigusr1().message(), "os: process already finished") << c.name;
    EXPECT_FALSE(told) << c.name;
    EXPECT_THAT(err.Text(), Not(HasSubstr("bpftrace process exited"))) << c.name;
  }
}

// Terminate, from another thread, cuts a start short however long the bound: the start fails
// as soon as the child has gone (at SIGTERM, or at SIGKILL after the grace), and the end is the
// owner's, not reported.
TEST(Process, TerminateCutsAStartShort) {
  struct Case {
    const char* name;
    std::string scenario;
  };
  // Each says a word first, so that it is known to have set up how it meets SIGTERM.
  const Case cases[] = {
      {"ends on SIGTERM", "Attaching...\n%sleep 120\n"},
      {"ignores SIGTERM", "%ignore 15\nAttaching...\n%sleep 120\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string scenario = dir.Write("s", c.scenario);
    auto made = NewProcess(FakeBpftracePath(), scenario);
    ASSERT_TRUE(made.ok());
    std::unique_ptr<Process> p = std::move(made).value();
    StderrCapture err;
    std::thread stopper([&p, &err] {
      EXPECT_TRUE(err.WaitFor("cannot parse JSON of line Attaching...", milliseconds(10000)));
      p->Terminate();
    });
    std::atomic<bool> told = false;
    errors::Error started = p->Start(
        {}, 0, [&told](const ChildExit&) { told = true; }, std::chrono::minutes(10));
    stopper.join();
    EXPECT_EQ(started.message(), "bpftrace was stopped before it reported its probes") << c.name;
    EXPECT_FALSE(p->Running()) << c.name;
    EXPECT_FALSE(told) << c.name;
    p->End();  // nothing left to do
  }
}

TEST(Process, NothingStartsAfterTerminate) {
  TempDir dir;
  std::string scenario = dir.Write("s", kAttached2);
  auto made = NewProcess(FakeBpftracePath(), scenario);
  ASSERT_TRUE(made.ok());
  std::unique_ptr<Process> p = std::move(made).value();
  p->Terminate();
  StderrCapture err;
  EXPECT_EQ(p->Start().message(), "bpftrace was stopped before it started");
  EXPECT_FALSE(p->Pid());
  EXPECT_EQ(p->SendSigusr1().message(), "os: process not started");
  EXPECT_THAT(err.Text(), Not(HasSubstr("starting `")));
  p->End();
}

}  // namespace
}  // namespace kestrix::bpftrace
