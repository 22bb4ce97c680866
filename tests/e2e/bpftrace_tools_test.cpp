// bpftrace's own tools, as users run them: each unchanged and with no definitions ("auto"),
// under kestrix on the real bpftrace of Debian 12 (0.17) and of Debian sid (the newest). Every
// tool that bpftrace alone can attach here is served - every scrape 200 within a second and
// accepted by promtool, the variables its dumps held served - and stops cleanly. A tool that
// bpftrace itself cannot attach here (this kernel has no kprobes, and a tool may trace a library
// that is not installed) is reported as such, once bpftrace alone has shown it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <sstream>

#include "e2e/harness.hpp"

namespace kestrix::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kScrapes = 3;
// How long a bpftrace that reported its probes must go on running to have attached them.
constexpr auto kSettle = 1500ms;

struct ToolCase {
  std::string line;  // the bpftrace line, for the test's name
  BpftraceLine bpftrace;
  fs::path tool;
};

void PrintTo(const ToolCase& c, std::ostream* out) { *out << c.line << "/" << c.tool.stem(); }

// The tools a line's bpftrace ships, where this machine keeps them. The folders are looked at
// without running anything, as the test list is made before any test runs; Debian sid's root is
// where scripts/install-deps has debian-bpftrace build it.
std::vector<ToolCase> Tools() {
  const struct {
    const char* name;
    BpftraceLine line;
    fs::path folder;
  } lines[] = {
      {"Debian_0_17", BpftraceLine::kDebian017, "/usr/sbin"},
      {"Sid", BpftraceLine::kSid, "/var/cache/kestrix/bpftrace-sid/root/usr/sbin"},
  };
  std::vector<ToolCase> tools;
  for (const auto& line : lines) {
    std::error_code ec;
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(line.folder, ec)) {
      if (entry.path().extension() == ".bt") found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    for (const fs::path& tool : found) tools.push_back({line.name, line.line, tool});
  }
  if (tools.empty()) tools.push_back({"None", BpftraceLine::kDebian017, {}});
  return tools;
}

// The text after the last `prefix` in `log`, up to the end of its line.
std::string LastAfter(const std::string& log, const std::string& prefix) {
  size_t at = log.rfind(prefix);
  if (at == std::string::npos) return {};
  at += prefix.size();
  return log.substr(at, log.find('\n', at) - at);
}

// `text` with every character outside [A-Za-z0-9_] as "_": a test's name, and a metric's name
// as the text form writes it for a scraper that asks for nothing else.
std::string Underscored(std::string text) {
  for (char& c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
  }
  return text;
}

// "@a, @b" -> {"a", "b"}; "@" is the anonymous map, "".
std::vector<std::string> Names(const std::string& list) {
  std::vector<std::string> names;
  static const std::regex kName(R"(@(\w*))");
  for (std::sregex_iterator it(list.begin(), list.end(), kName), end; it != end; ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

class BpftraceTools : public ::testing::TestWithParam<ToolCase> {
 protected:
  void SetUp() override {
    if (GetParam().tool.empty()) GTEST_SKIP() << "no bpftrace tools on this machine";
    // The sanitizers' builds run a few tools: the table is about bpftrace's output, which the
    // normal build reads whole, and it takes minutes.
    const std::string tool = GetParam().tool.stem();
    if (kSanitized && tool != "syscount" && tool != "opensnoop") {
      GTEST_SKIP() << "the normal build runs every tool";
    }
    std::string why;
    std::optional<RealBpftraceBinary> bpftrace = FindRealBpftrace(GetParam().bpftrace, why);
    if (!bpftrace) GTEST_SKIP() << "skipped, not faked: " << why;
    program_ = bpftrace->program;
    fs::create_directories(dir_ / "run");
  }

  // Starts kestrix on the tool as it is, with no definitions but "auto"; true once it serves,
  // false when it ended first. bpftrace reports its probes before it attaches them, and a probe
  // that cannot attach ends it (and kestrix) just after: serving means serving a moment later.
  bool Serve() {
    port_ = FreePort();
    WriteFile(dir_ / "kestrix.yaml",
              "port: " + std::to_string(port_) + "\nlog:\n  log_path: " + (dir_ / "kestrix.log") +
                  "\n  level: debug\nbpftrace_path: " + program_.string() +
                  "\nscript_path: " + GetParam().tool.string() + "\nvar_defs: auto\n");
    ::setenv("RUNTIME_DIRECTORY", (dir_ / "run").c_str(), 1);
    kestrix_ = std::make_unique<KestrixProcess>(
        std::vector<std::string>{"-c", dir_ / "kestrix.yaml", "--bpftrace.path="}, dir_.path());
    ::unsetenv("RUNTIME_DIRECTORY");
    auto deadline = Clock::now() + 90s;
    while (Clock::now() < deadline && kestrix_->Running()) {
      if (kestrix_->Stderr().find("bpftrace started successfully") != std::string::npos &&
          HttpRequest(port_, "GET", "/healthz", {}, 2s)) {
        std::this_thread::sleep_for(kSettle);
        return kestrix_->Running();
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // What bpftrace alone makes of the tool: empty when it attaches and runs, else its last error
  // line.
  std::string AttachAlone() {
    fs::path alone = dir_ / "alone";
    fs::create_directories(alone);
    KestrixProcess bpftrace({"-f", "json", GetParam().tool.string()}, alone, program_);
    auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline && bpftrace.Running()) {
      if (bpftrace.Stdout().find("\"attached_probes\"") != std::string::npos) {
        std::this_thread::sleep_for(kSettle);
        if (bpftrace.Running()) return {};
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    // Its first error, else how it ended: bpftrace that finds none of a tool's probes but
    // BEGIN and END runs those and ends at once.
    std::istringstream lines(bpftrace.Stderr());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("ERROR") != std::string::npos &&
          line.find("RLIMIT_MEMLOCK") == std::string::npos) {
        return line;
      }
    }
    std::optional<int> status = bpftrace.WaitExit(10s);
    if (!status) return "it reported its probes but did not run";
    return "it ended at once, with " + (WIFEXITED(*status)
                                            ? "exit status " + std::to_string(WEXITSTATUS(*status))
                                            : "signal " + std::to_string(WTERMSIG(*status)));
  }

  std::string Log() const { return ReadFile(dir_ / "kestrix.log"); }

  TempDir dir_;
  fs::path program_;
  int port_ = 0;
  std::unique_ptr<KestrixProcess> kestrix_;
};

TEST_P(BpftraceTools, ServesTheToolAsItIs) {
  const std::string tool = GetParam().tool.stem();
  if (!Serve()) {
    const std::string served = kestrix_->Stderr();
    kestrix_.reset();
    std::string why = AttachAlone();
    ASSERT_FALSE(why.empty()) << "bpftrace attaches " << tool
                              << " on its own, but kestrix did not serve it:\n"
                              << served;
    GTEST_SKIP() << "bpftrace itself cannot attach " << tool << " here: " << why;
  }

  std::string body;
  for (int i = 0; i < kScrapes; ++i) {
    auto begun = Clock::now();
    std::optional<HttpReply> reply = HttpRequest(port_, "GET", "/metrics", {}, 30s);
    auto took = Clock::now() - begun;
    ASSERT_TRUE(reply && reply->status == 200) << "scrape " << i << "\n" << Log();
    EXPECT_LT(took, 1s) << "scrape " << i;
    body = reply->body;
    WriteFile(dir_ / "scrape.txt", body);
    ShellOutcome lint = PromtoolCheck(dir_ / "scrape.txt");
    // Lint hints (exit status 3: a counter's name without "_total") are acceptable; the names
    // are bpftrace's. A parse error (status 1) is not.
    EXPECT_TRUE(lint.exitCode == 0 || lint.exitCode == 3) << lint.output << "\n" << body;
    EXPECT_EQ(lint.output.find("error while linting"), std::string::npos) << lint.output;
    std::this_thread::sleep_for(200ms);
  }

  // Every variable that the last dump held and that is served from the script has its family.
  const std::string log = Log();
  const std::vector<std::string> served =
      Names(LastAfter(log, "Serving the script's variables as read from it: "));
  for (const std::string& var : Names(LastAfter(log, "bpftrace's dump holds: "))) {
    if (std::find(served.begin(), served.end(), var) == served.end()) continue;
    if (log.find("@" + var + " as ") != std::string::npos &&
        log.find("which kestrix cannot serve") != std::string::npos) {
      continue;  // a form nothing serves, warned about
    }
    const std::string family = Underscored("bpftrace_" + tool + (var.empty() ? "" : "_" + var));
    EXPECT_NE(body.find("# TYPE " + family + " "), std::string::npos)
        << "@" << var << " was in the dump but " << family << " is not served\n"
        << body;
  }
  EXPECT_EQ(log.find("Timed out"), std::string::npos) << log;

  kestrix_->Signal(SIGTERM);
  std::optional<int> status = kestrix_->WaitExit(15s);
  ASSERT_TRUE(status) << "kestrix did not stop";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << kestrix_->Stderr();
  EXPECT_TRUE(fs::is_empty(dir_ / "run")) << "the script's copy was left behind";
}

INSTANTIATE_TEST_SUITE_P(Tools, BpftraceTools, ::testing::ValuesIn(Tools()),
                         [](const ::testing::TestParamInfo<ToolCase>& info) {
                           return Underscored(info.param.line + "_" +
                                              info.param.tool.stem().string());
                         });

}  // namespace
}  // namespace kestrix::e2e
