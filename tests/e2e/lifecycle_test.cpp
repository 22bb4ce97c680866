// The program's life as a process: set-up, the run phase, the orderly stop, and the ways a
// bpftrace child can end it. bpftrace is stood in for by tiny shell scripts here, so that each
// case is exact; the real one runs in real_bpftrace_test.cpp.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e/harness.hpp"

namespace kestrix::e2e {
namespace {

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port has to be chosen before WriteConfig runs, because WriteConfig copies it into the
    // YAML.
    port_ = FreePort();
    WriteFile(dir_ / "script.bt", "// stands in for a script\n");
    WriteConfig("");
  }

  void WriteConfig(const std::string& extra) {
    WriteFile(dir_ / "kestrix.yaml",
              "address: 127.0.0.1\n"
              "port: " +
                  std::to_string(port_) +
                  "\n"
                  "log:\n"
                  "  level: debug\n"
                  "  log_path: " +
                  (dir_ / "log/kestrix.log") + "\n" + extra);
  }

  // A stand-in bpftrace: a shell script with the given body.
  std::string FakeBpftrace(const std::string& body) {
    // The path is the same on each call, so a test that needs a second body replaces the first
    // script.
    return WriteShellBpftrace(dir_ / "bpftrace.sh", body).string();
  }

  std::unique_ptr<KestrixProcess> Start(const std::string& bpftrace,
                                        std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-c", dir_ / "kestrix.yaml", "--bpftrace.path=" + bpftrace,
                                     "--script.path=" + (dir_ / "script.bt")};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<KestrixProcess>(args, dir_.path());
  }

  std::string Log() const { return ReadFile(dir_ / "log/kestrix.log"); }

  // Asserts that `texts` appear in the log in this order.
  void ExpectInOrder(const std::string& log, const std::vector<std::string>& texts) {
    // `at` moves past each match, so the next text must start after the previous one ends: a
    // 15-character match at offset 40 makes the next search begin at 55. A text listed twice would
    // need two occurrences.
    size_t at = 0;
    for (const std::string& text : texts) {
      size_t found = log.find(text, at);
      // A failed ASSERT returns from this helper only; the calling test carries on.
      ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << text << "\n" << log;
      at = found + text.size();
    }
  }

  TempDir dir_;
  int port_ = 0;
};

// `description` serves twice, as the text expected in the log and as the test's name suffix, so it
// must contain only characters GoogleTest accepts in names.
struct StopCase {
  int signo;
  const char* description;
};

class StopBySignal : public Lifecycle, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopBySignal, LogsTheStopInOrderAndExitsZero) {
  auto kestrix = Start(FakeBpftrace("attached 2\nexec sleep 300"));
  // An answer from /healthz shows that the program is serving, so the signal arrives in the run
  // phase and not during set-up.
  ASSERT_TRUE(WaitForHttp(port_, "/healthz", 20s)) << kestrix->Stderr();

  kestrix->Signal(GetParam().signo);
  std::optional<int> status = kestrix->WaitExit(5s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << kestrix->Stderr();

  ExpectInOrder(Log(), {"Setup completed successfully",
                        std::string("service received signal: ") + GetParam().description,
                        "Stopping Server", "Shutting down server...", "Server gracefully stopped",
                        "Exit exporter server completed"});
  std::string out = kestrix->Stdout();
  // ends_with also pins that nothing follows this text on standard output, not even a newline.
  EXPECT_TRUE(out.ends_with("Shutting down server...")) << out;
}

INSTANTIATE_TEST_SUITE_P(Signals, StopBySignal,
                         ::testing::Values(StopCase{SIGTERM, "terminated"},
                                           StopCase{SIGINT, "interrupt"}),
                         [](const auto& info) { return std::string(info.param.description); });

// This script never prints its "attached" line, so set-up is still waiting when the signal
// arrives.
TEST_F(Lifecycle, SigintWhileBpftraceAttachesEndsAtOnce) {
  auto kestrix = Start(FakeBpftrace("exec sleep 300"));
  ASSERT_TRUE(kestrix->WaitForStderr("starting `", 10s)) << kestrix->Stderr();
  ASSERT_TRUE(WaitForFile(dir_ / "log/kestrix.log", "Initializing Kestrix...", 5s));

  kestrix->Signal(SIGINT);
  std::optional<int> status = kestrix->WaitExit(2s);
  ASSERT_TRUE(status);
  // The process must die of the signal itself; an ordinary exit with a code such as 130 would not
  // satisfy WIFSIGNALED.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT);
  EXPECT_EQ(Log().find("Stopping Server"), std::string::npos);
}

TEST_F(Lifecycle, FailingBpftraceEndsTheProgramWithStatusOne) {
  struct Case {
    const char* name;
    std::string body;
  };
  for (const Case& c : {Case{"before the handshake", "echo 'ERROR: no such probe' >&2\nexit 1"},
                        Case{"while serving", "attached 2\nsleep 1\nexit 1"}}) {
    SCOPED_TRACE(c.name);
    auto kestrix = Start(FakeBpftrace(c.body));
    std::optional<int> status = kestrix->WaitExit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    EXPECT_NE(kestrix->Stderr().find("bpftrace process exited: exit status 1"), std::string::npos)
        << kestrix->Stderr();
    // The program stops in order, so that what it started ends with it.
    EXPECT_NE(Log().find("Exit exporter server completed"), std::string::npos) << Log();
  }
}

TEST_F(Lifecycle, CleanBpftraceExitKeepsServing) {
  auto kestrix = Start(FakeBpftrace("attached 2\nexit 0"), {"--var.defs=hits,lat:hist"});
  ASSERT_TRUE(kestrix->WaitForStderr("bpftrace process exited\n", 10s)) << kestrix->Stderr();
  std::optional<HttpReply> health = WaitForHttp(port_, "/healthz", 10s);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_TRUE(kestrix->Running());

  std::optional<HttpReply> metrics = HttpRequest(port_, "GET", "/metrics");
  ASSERT_TRUE(metrics);
  // The stand-in reports the script's two probes and those the prepared copy adds, as bpftrace
  // would; the gauge counts the script's.
  EXPECT_NE(metrics->body.find("bpftrace_script_probes_total 2"), std::string::npos)
      << metrics->body;
  // The probes gauge is all there is: the defined variables can no longer be asked for.
  EXPECT_EQ(metrics->body.find("bpftrace_script_hits"), std::string::npos) << metrics->body;
  EXPECT_EQ(metrics->body.find("bpftrace_script_lat"), std::string::npos) << metrics->body;
  // The end was told once, when it came: the scrapes after it neither signal the child that is
  // gone nor log a line each, and the service goes on answering.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(HttpRequest(port_, "GET", "/metrics"));
  std::string log = ReadFile(dir_ / "log/kestrix.log");
  EXPECT_EQ(log.find("Error sending signal: "), std::string::npos) << log;
  EXPECT_EQ(Count(kestrix->Stderr(), "bpftrace process exited"), 1u) << kestrix->Stderr();
  health = HttpRequest(port_, "GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST_F(Lifecycle, AddressInUseEndsTheRunWithStatusOne) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  auto kestrix = Start(FakeBpftrace("attached 2\nexec sleep 300"));
  std::optional<int> status = kestrix->WaitExit(20s);
  ::close(holder);
  // Checked only after the holder is closed, since a failed ASSERT leaves the test at once and
  // would skip the close.
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_NE(kestrix->Stderr().find("in use"), std::string::npos) << kestrix->Stderr();
  // The address is found taken only after set-up has completed, and the orderly stop still runs,
  // unlike when bpftrace fails.
  ExpectInOrder(Log(), {"Setup completed successfully",
                        "ListenAndServe Error: ", "Run error: ", "Stopping Server",
                        "Server gracefully stopped", "Exit exporter server completed"});
}

TEST_F(Lifecycle, MissingScriptPathFailsSetUp) {
  auto kestrix = std::make_unique<KestrixProcess>(
      std::vector<std::string>{"-c", dir_ / "kestrix.yaml"}, dir_.path());
  std::optional<int> status = kestrix->WaitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_NE(kestrix->Stderr().find("script path is required, provide it via --script.path flag "
                                   "or script_path in config file\n"),
            std::string::npos)
      << kestrix->Stderr();
  ExpectInOrder(Log(), {"Failed to initialize Kestrix: script path is required",
                        "SetUp error: script path is required"});
  EXPECT_EQ(Log().find("Stopping Server"), std::string::npos);
}

}  // namespace
}  // namespace kestrix::e2e
