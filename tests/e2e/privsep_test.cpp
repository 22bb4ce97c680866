// kestrix started as root runs in two: the serving side, which parses every request, holds no
// privilege at all, and the privileged side, which starts bpftrace, listens on nothing. Files
// only root may read still serve, reloads and restarts work as before, and the serving side
// cannot reach a file the configuration does not name.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/harness.hpp"

namespace kestrix::e2e {
namespace {

// A line of /proc/PID/status ("CapEff"), without its name.
std::string StatusField(pid_t pid, const std::string& name) {
  std::istringstream status(ReadFile(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name + ":")) {
      std::string value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "";
}

// The inodes of the TCP sockets that listen, from /proc/net/tcp and tcp6.
std::set<std::string> ListeningInodes() {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(ReadFile(table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A") inodes.insert(inode);  // TCP_LISTEN
    }
  }
  return inodes;
}

// How many of `pid`'s descriptors are sockets that listen.
int ListeningSockets(pid_t pid) {
  const std::set<std::string> listening = ListeningInodes();
  int found = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code linkError;
    const std::string target = fs::read_symlink(entry.path(), linkError).string();
    if (target.starts_with("socket:[") && listening.contains(target.substr(8, target.size() - 9))) {
      ++found;
    }
  }
  return found;
}

class Split : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "kestrix runs in two only when started as root";
    port_ = FreePort();
    // Only root may enter the folder that holds the configuration, the scripts and the log.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0);
  }

  std::string Scrape(int* status = nullptr) { return Scrape(port_, status); }
  static std::string Scrape(int port, int* status = nullptr) {
    std::optional<HttpReply> reply = HttpRequest(port, "GET", "/metrics", {}, 30s);
    if (status != nullptr) *status = reply ? reply->status : 0;
    return reply ? reply->body : "";
  }

  // The serving side: not root in any of its ids, no capability in any set, no way to gain one.
  void ExpectUnprivileged(pid_t serving, const char* when) {
    ASSERT_NE(serving, kestrix_->pid()) << when << ": kestrix did not run in two";
    EXPECT_EQ(StatusField(serving, "Uid"), "65534\t65534\t65534\t65534") << when;
    EXPECT_EQ(StatusField(serving, "Gid").substr(0, 5), "65534") << when;
    for (const char* set : {"CapEff", "CapPrm", "CapAmb", "CapInh"}) {
      EXPECT_EQ(StatusField(serving, set), "0000000000000000") << when << ": " << set;
    }
    EXPECT_EQ(StatusField(serving, "NoNewPrivs"), "1") << when;
    EXPECT_EQ(ListeningSockets(serving), 1) << when;
    // The privileged side holds root's rights and no socket that listens.
    EXPECT_EQ(StatusField(kestrix_->pid(), "Uid").substr(0, 2), "0\t") << when;
    EXPECT_EQ(ListeningSockets(kestrix_->pid()), 0) << when;
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<KestrixProcess> kestrix_;
};

TEST_F(Split, TheServingSideHoldsNoPrivilegeWhileScrapesAReloadAndARestartGoOn) {
  if (!RealBpftraceUsable()) GTEST_SKIP() << "bpftrace cannot attach on this machine";
  const fs::path reads = dir_ / "reads.bt";
  const fs::path ticks = dir_ / "ticks.bt";
  WriteFile(reads, "tracepoint:syscalls:sys_enter_read { @reads = count(); }\n");
  WriteFile(ticks, "interval:ms:100 { @ticks = count(); }\n");
  const fs::path web = dir_ / "web.yml";
  WriteFile(web, "http_server_config:\n  headers:\n    X-Frame-Options: deny\n");
  ASSERT_EQ(::chmod(web.c_str(), 0600), 0);
  const fs::path config = dir_ / "kestrix.yaml";
  WriteFile(config, fmt::format("port: {}\nlog:\n  log_path: {}\nscripts:\n  - path: {}\n"
                                "  - path: {}\n",
                                port_, (dir_.path() / "log" / "kestrix.log").string(),
                                reads.string(), ticks.string()));
  ASSERT_EQ(::chmod(config.c_str(), 0600), 0);
  kestrix_ = std::make_unique<KestrixProcess>(
      std::vector<std::string>{"-c", config, "--web.config.file=" + web.string(),
                               "--web.enable-lifecycle", "--web.enable-exporter-metrics"},
      dir_.path());
  ASSERT_TRUE(PollUntil(60s, [&] {
    return Count(kestrix_->Stderr(), "bpftrace started successfully") >= 2 || !kestrix_->Running();
  })) << kestrix_->Stderr();
  std::optional<HttpReply> first = WaitForHttp(port_, "/metrics", 20s);
  ASSERT_TRUE(first) << kestrix_->Stderr();
  // The web configuration, which only root may read, was read: its header is there.
  EXPECT_EQ(first->Header("X-Frame-Options"), "deny");
  const pid_t serving = kestrix_->ServingPid();
  ExpectUnprivileged(serving, "at start");

  // Scrapes go on throughout; every one is answered whole.
  std::atomic<bool> scraping = true;
  std::atomic<int> scrapes = 0, failures = 0;
  std::thread scraper([&] {
    while (scraping) {
      int status = 0;
      const std::string body = Scrape(&status);
      ++scrapes;
      if (status != 200 || body.find("bpftrace_ticks_ticks") == std::string::npos) ++failures;
    }
  });

  // A reload, then a child killed: it is started again by the privileged side.
  std::optional<HttpReply> reloaded = HttpRequest(port_, "POST", "/-/reload", {}, 30s);
  ASSERT_TRUE(reloaded && reloaded->status == 200) << (reloaded ? reloaded->body : "no reply");
  std::optional<pid_t> child = ChildWith(kestrix_->pid(), "/reads.bt");
  ASSERT_TRUE(child) << "bpftrace runs as the privileged side's child";
  ASSERT_EQ(::kill(*child, SIGKILL), 0);
  EXPECT_TRUE(PollUntil(30s, [&] {
    std::optional<pid_t> again = ChildWith(kestrix_->pid(), "/reads.bt");
    return again && *again != *child &&
           SeriesValue(Scrape(), "kestrix_bpftrace_up{script=\"reads\"}") == 1.0;
  })) << ReadFile(dir_.path() / "log" / "kestrix.log");
  ExpectUnprivileged(serving, "after the reload and the restart");
  EXPECT_EQ(kestrix_->ServingPid(), serving) << "the serving side was not started again";
  // The programs' costs, which only the privileged side may read, are served.
  EXPECT_TRUE(SeriesValue(Scrape(),
                          "kestrix_bpf_program_runs_total{probe=\"tracepoint:sys_enter_"
                          "read\",script=\"reads\"}"));

  scraping = false;
  scraper.join();
  EXPECT_GT(scrapes.load(), 10);
  // The scrapes racing the killed child may find its script down; nothing else fails.
  EXPECT_LE(failures.load(), 0) << "of " << scrapes.load();

  // The log, in a folder only root may enter, was written and said how it went.
  const std::string log = ReadFile(dir_.path() / "log" / "kestrix.log");
  EXPECT_NE(log.find("Reloaded the configuration"), std::string::npos) << log;
  kestrix_->Signal(SIGTERM);
  std::optional<int> status = kestrix_->WaitExit(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << kestrix_->Stderr();
  EXPECT_FALSE(ChildWith(kestrix_->pid(), ".bt"));
  EXPECT_EQ(Count(log, "Refused to"), 0u) << log;
}

TEST_F(Split, TheUserIsASettingAndEmptyKeepsOneProcess) {
  if (!RealBpftraceUsable()) GTEST_SKIP() << "bpftrace cannot attach on this machine";
  WriteFile(dir_ / "a.bt", "interval:s:1 { @a = count(); }\n");
  const std::vector<std::string> common = {"--script.path=" + dir_ / "a.bt"};
  struct Case {
    const char* user;
    bool split;
    const char* error;  // on standard error, with exit status 1; none: it serves
  };
  for (const Case& c : {Case{"no-such-user", false, "--web.user: no user \"no-such-user\""},
                        Case{"root", false, "--web.user: \"root\" is root"},
                        Case{"", false, nullptr}, Case{"nobody", true, nullptr}}) {
    const int port = FreePort();
    WriteFile(dir_ / "kestrix.yaml",
              fmt::format("port: {}\nlog:\n  log_path: {}\n", port, dir_ / "k.log"));
    std::vector<std::string> args = {"-c", dir_ / "kestrix.yaml",
                                     std::string("--web.user=") + c.user};
    args.insert(args.end(), common.begin(), common.end());
    kestrix_ = std::make_unique<KestrixProcess>(args, dir_.path());
    if (c.error != nullptr) {
      std::optional<int> status = kestrix_->WaitExit(20s);
      ASSERT_TRUE(status) << c.user;
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << c.user;
      EXPECT_NE(kestrix_->Stderr().find(c.error), std::string::npos) << kestrix_->Stderr();
      continue;
    }
    ASSERT_TRUE(WaitForHttp(port, "/healthz", 20s)) << c.user << kestrix_->Stderr();
    EXPECT_EQ(kestrix_->ServingPid() != kestrix_->pid(), c.split) << c.user;
    kestrix_->Signal(SIGTERM);
    ASSERT_TRUE(kestrix_->WaitExit(20s)) << c.user;
  }
}

// bpftrace 0.25 and later run without root with the capabilities they look for; older ones say
// that they need root, and kestrix says why the child failed.
TEST_F(Split, NewerBpftraceRunsAsAnotherUserWithOnlyItsCapabilities) {
  std::string why;
  std::optional<RealBpftraceBinary> sid = FindRealBpftrace(BpftraceLine::kSid, why);
  if (!sid) GTEST_SKIP() << why;
  WriteFile(dir_ / "a.bt",
            "tracepoint:syscalls:sys_enter_getppid { @calls = count(); }\n"
            "interval:ms:100 { @ticks = count(); }\n");
  struct Case {
    fs::path bpftrace;
    const char* webUser;
    bool runs;
  };
  for (const Case& c : {Case{sid->program, "nobody", true}, Case{sid->program, "", true},
                        Case{"/usr/bin/bpftrace", "nobody", false}}) {
    const int port = FreePort();
    WriteFile(dir_ / "kestrix.yaml",
              fmt::format("port: {}\nlog:\n  log_path: {}\n", port, dir_ / "k.log"));
    kestrix_ = std::make_unique<KestrixProcess>(
        std::vector<std::string>{"-c", dir_ / "kestrix.yaml", "--script.path=" + dir_ / "a.bt",
                                 "--var.defs=auto", "--bpftrace.path=" + c.bpftrace.string(),
                                 "--bpftrace.user=nobody", std::string("--web.user=") + c.webUser},
        dir_.path());
    const std::string name = c.bpftrace.string() + " " + c.webUser;
    if (!c.runs) {
      std::optional<int> status = kestrix_->WaitExit(30s);
      ASSERT_TRUE(status) << name;
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << name;
      EXPECT_NE(kestrix_->Stderr().find("only supports running as the root user"),
                std::string::npos)
          << kestrix_->Stderr();
      continue;
    }
    ASSERT_TRUE(PollUntil(60s,
                          [&] {
                            return SeriesValue(Scrape(port), "bpftrace_a_ticks").has_value() ||
                                   !kestrix_->Running();
                          }))
        << name << kestrix_->Stderr();
    std::optional<pid_t> child = ChildWith(kestrix_->pid(), "/a.bt");
    ASSERT_TRUE(child) << name;
    EXPECT_EQ(StatusField(*child, "Uid"), "65534\t65534\t65534\t65534") << name;
    // CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_PERFMON and CAP_BPF, and nothing else.
    EXPECT_EQ(StatusField(*child, "CapEff"), "000000c000000006") << name;
    EXPECT_EQ(StatusField(*child, "CapAmb"), "000000c000000006") << name;
    kestrix_->Signal(SIGTERM);
    ASSERT_TRUE(kestrix_->WaitExit(20s)) << name;
  }
}

}  // namespace
}  // namespace kestrix::e2e
