// The copy of each script that kestrix has bpftrace run, in a private folder under
// $RUNTIME_DIRECTORY: it lives as long as a bpftrace may run on it, and goes on every way out of
// the program or of the script (a stop, a failed start, a refused reload, a script that leaves
// the set), while a child restarted keeps its own. Run with the real bpftrace 0.17, where it can
// run; the configuration check leaves no copy either (config_check_test.cpp looks after every
// check).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "e2e/harness.hpp"

namespace kestrix::e2e {
namespace {

// Public, for the cases of the table, which drive it.
class ScriptCopy : public ::testing::Test {
 public:
  void SetUp() override {
    if (!RealBpftraceUsable()) GTEST_SKIP() << "bpftrace cannot run here (root and tracefs)";
    fs::create_directories(dir_ / "run");
    port_ = FreePort();
    WriteFile(dir_ / "good.bt", "tracepoint:syscalls:sys_enter_openat { @c = count(); }\n");
    WriteFile(dir_ / "other.bt", "tracepoint:syscalls:sys_enter_openat { @c = count(); }\n");
    WriteFile(dir_ / "unfinished.bt", "tracepoint:syscalls:sys_enter_openat {\n  @c = count();\n");
    // A probe that compiles but cannot attach, on a kernel with kprobes or without.
    WriteFile(dir_ / "unattached.bt", "kprobe:kestrix_no_such_function { @c = count(); }\n");
    // A script that ends itself after a second, and is started again (one of several).
    WriteFile(dir_ / "ends.bt",
              "tracepoint:syscalls:sys_enter_openat { @c = count(); }\ninterval:s:1 { exit(); }\n");
    WriteShellBpftrace(dir_ / "silent.sh", "exec sleep 300");
  }

  // The configuration: the port, the log and `scripts` (names of the scripts above).
  void WriteConfig(const std::vector<std::string>& scripts, const std::string& extra = "") {
    std::string text = "port: " + std::to_string(port_) +
                       "\nlog:\n  log_path: " + (dir_ / "kestrix.log") + "\n" + extra;
    if (scripts.size() == 1) {
      text += "script_path: " + (dir_ / scripts[0]) + "\nvar_defs: c:counter\n";
    } else {
      text += "scripts:\n";
      for (const std::string& script : scripts) {
        text += "  - path: " + (dir_ / script) + "\n    var_defs: c:counter\n";
      }
    }
    WriteFile(dir_ / "kestrix.yaml", text);
  }

  void Start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"-c", (dir_ / "kestrix.yaml")});
    ::setenv("RUNTIME_DIRECTORY", (dir_ / "run").c_str(), 1);
    kestrix_ = std::make_unique<KestrixProcess>(args, dir_.path());
    ::unsetenv("RUNTIME_DIRECTORY");
  }

  // The copies in the runtime directory: "kestrix-XXXXXX/<script>" each.
  std::set<std::string> Copies() const {
    std::set<std::string> copies;
    std::error_code ec;
    for (const fs::directory_entry& folder : fs::directory_iterator(dir_ / "run", ec)) {
      bool empty = true;
      for (const fs::directory_entry& file : fs::directory_iterator(folder.path(), ec)) {
        copies.insert(folder.path().filename().string() + "/" + file.path().filename().string());
        empty = false;
      }
      if (empty) copies.insert(folder.path().filename().string() + "/");
    }
    return copies;
  }

  // The copies whose file is `script`.
  std::set<std::string> CopiesOf(const std::string& script) const {
    std::set<std::string> of;
    for (const std::string& copy : Copies()) {
      if (copy.ends_with("/" + script)) of.insert(copy);
    }
    return of;
  }

  bool Serving() {
    return kestrix_->WaitForStderr("bpftrace started successfully", 60s) &&
           WaitForHttp(port_, "/healthz", 20s).has_value();
  }

  bool LogHas(const std::string& text, std::chrono::milliseconds wait = 30s) const {
    return WaitForFile(dir_ / "kestrix.log", text, wait);
  }

  // Ends kestrix with SIGTERM; true when it exited 0.
  bool Stop() {
    kestrix_->Signal(SIGTERM);
    std::optional<int> status = kestrix_->WaitExit(15s);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }

  // Waits for kestrix to end by itself; its exit status, -1 when it did not exit.
  int Ended() {
    std::optional<int> status = kestrix_->WaitExit(90s);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  // A reload by `how` ("SIGHUP" or "POST"), and whether kestrix took it, from its log.
  bool Reload(const std::string& how) {
    const std::string log = ReadFile(dir_ / "kestrix.log");
    const size_t before =
        Count(log, "Reloaded the configuration") + Count(log, "Failed to reload the configuration");
    if (how == "SIGHUP") {
      kestrix_->Signal(SIGHUP);
    } else {
      std::optional<HttpReply> answer = HttpRequest(port_, "POST", "/-/reload", {}, 90s);
      EXPECT_TRUE(answer) << "no answer to the reload";
    }
    EXPECT_TRUE(PollUntil(90s, [&] {
      const std::string now = ReadFile(dir_ / "kestrix.log");
      return Count(now, "Reloaded the configuration") +
                 Count(now, "Failed to reload the configuration") >
             before;
    })) << how;
    const std::string after = ReadFile(dir_ / "kestrix.log");
    return Count(after, "Reloaded the configuration") > Count(log, "Reloaded the configuration");
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<KestrixProcess> kestrix_;
};

TEST_F(ScriptCopy, GoesOnEveryWayOut) {
  const struct {
    const char* name;
    std::function<void(ScriptCopy&)> run;  // up to kestrix's end
  } cases[] = {
      {"a stop",
       [](ScriptCopy& t) {
         t.WriteConfig({"good.bt"});
         t.Start();
         ASSERT_TRUE(t.Serving()) << t.kestrix_->Stderr();
         EXPECT_EQ(t.CopiesOf("good.bt").size(), 1u);
         EXPECT_TRUE(t.Stop()) << t.kestrix_->Stderr();
       }},
      {"a start on a script cut short",
       [](ScriptCopy& t) {
         t.WriteConfig({"unfinished.bt"});
         t.Start();
         EXPECT_EQ(t.Ended(), 1) << t.kestrix_->Stderr();
         // bpftrace's own words reach the operator, about the user's script.
         for (const std::string& told : {t.kestrix_->Stderr(), ReadFile(t.dir_ / "kestrix.log")}) {
           const size_t error = told.find("ERROR: syntax error");
           ASSERT_NE(error, std::string::npos) << told;
           const std::string line = told.substr(told.rfind('\n', error) + 1);
           EXPECT_TRUE(line.starts_with(t.dir_ / "unfinished.bt:") ||
                       line.find(": bpftrace: " + (t.dir_ / "unfinished.bt:")) != std::string::npos)
               << line;
         }
       }},
      {"a start whose probe cannot attach",
       [](ScriptCopy& t) {
         t.WriteConfig({"unattached.bt"});
         t.Start();
         EXPECT_EQ(t.Ended(), 1) << t.kestrix_->Stderr();
         EXPECT_NE(t.kestrix_->Stderr().find("ERROR: Error attaching probe"), std::string::npos)
             << t.kestrix_->Stderr();
       }},
      {"a bpftrace that cannot start",
       [](ScriptCopy& t) {
         t.WriteConfig({"good.bt"});
         t.Start({"--bpftrace.path=" + (t.dir_ / "no-such-bpftrace")});
         EXPECT_EQ(t.Ended(), 1) << t.kestrix_->Stderr();
       }},
      {"a bpftrace that never reports its probes",
       [](ScriptCopy& t) {
         t.WriteConfig({"good.bt"}, "attach_timeout: 1s\n");
         t.Start({"--bpftrace.path=" + (t.dir_ / "silent.sh")});
         EXPECT_EQ(t.Ended(), 1) << t.kestrix_->Stderr();
         EXPECT_NE(t.kestrix_->Stderr().find("did not report its attached probes"),
                   std::string::npos)
             << t.kestrix_->Stderr();
       }},
      {"the address in use",
       [](ScriptCopy& t) {
         const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
         sockaddr_in addr{};
         addr.sin_family = AF_INET;
         addr.sin_port = htons(static_cast<uint16_t>(t.port_));
         addr.sin_addr.s_addr = htonl(INADDR_ANY);
         ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ASSERT_EQ(::listen(taken, 1), 0);
         t.WriteConfig({"good.bt"});
         t.Start();
         EXPECT_EQ(t.Ended(), 1) << t.kestrix_->Stderr();
         ::close(taken);
       }},
      {"refused reloads: SIGHUP and POST /-/reload",
       [](ScriptCopy& t) {
         t.WriteConfig({"good.bt"});
         t.Start({"--web.enable-lifecycle"});
         ASSERT_TRUE(t.Serving()) << t.kestrix_->Stderr();
         const std::set<std::string> serving = t.Copies();
         ASSERT_EQ(serving.size(), 1u);
         for (const char* script : {"unfinished.bt", "unattached.bt"}) {
           for (const char* how : {"SIGHUP", "POST"}) {
             t.WriteConfig({script});
             EXPECT_FALSE(t.Reload(how)) << script << " " << how;
             // The new copy went; the one the serving child runs stays.
             EXPECT_EQ(t.Copies(), serving) << script << " " << how;
           }
         }
         EXPECT_TRUE(t.Stop()) << t.kestrix_->Stderr();
       }},
      {"a child's end, and a script that leaves the set",
       [](ScriptCopy& t) {
         t.WriteConfig({"good.bt", "ends.bt"});
         t.Start({"--web.enable-lifecycle"});
         ASSERT_TRUE(t.Serving()) << t.kestrix_->Stderr();
         const std::set<std::string> ends = t.CopiesOf("ends.bt");
         ASSERT_EQ(ends.size(), 1u);
         // Restarted, on the copy it had.
         ASSERT_TRUE(t.LogHas("Script ends is up again")) << ReadFile(t.dir_ / "kestrix.log");
         EXPECT_EQ(t.CopiesOf("ends.bt"), ends);
         const std::set<std::string> good = t.CopiesOf("good.bt");
         t.WriteConfig({"good.bt", "other.bt"});
         EXPECT_TRUE(t.Reload("POST"));
         EXPECT_TRUE(t.CopiesOf("ends.bt").empty()) << "the copy of the script that went";
         EXPECT_EQ(t.CopiesOf("good.bt"), good) << "a script that stays keeps its copy";
         EXPECT_EQ(t.CopiesOf("other.bt").size(), 1u);
         EXPECT_EQ(t.Copies().size(), 2u);
         EXPECT_TRUE(t.Stop()) << t.kestrix_->Stderr();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.run(*this);
    kestrix_.reset();
    EXPECT_TRUE(Copies().empty()) << c.name << ": " << ::testing::PrintToString(Copies());
    fs::remove(dir_ / "kestrix.log");
    fs::remove_all(dir_ / "run");
    fs::create_directories(dir_ / "run");
  }
}

}  // namespace
}  // namespace kestrix::e2e
