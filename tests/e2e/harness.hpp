// What the process-level tests need: the built program run as a child in a scratch folder,
// its standard output and error captured in files, signals and bounded waits; the HTTP client is
// the tests' one (support/http_client.hpp).
//
// Each KestrixProcess runs in a process group of its own; the group (the program and the
// bpftrace it started) is killed when the object goes away, so no test leaves children behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_bpftrace.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace kestrix::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::HttpConnection;
using testing::HttpHeaders;
using testing::HttpOptions;
using testing::HttpReply;
using testing::HttpRequest;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using testing::WriteShellBpftrace;

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreePort();

fs::path KestrixBinary();
fs::path FakeBpftrace();
fs::path SourceDir();

// True when the real bpftrace can attach here (root, tracefs mounted).
bool RealBpftraceUsable();

// The lines of bpftrace that users run and the tests drive for real: Debian 12's 0.17, the
// 0.23.5 build kept beside the project, Debian 13's 0.23.2 and Debian sid's newest (0.27.1 when
// written), the last two run from roots that ../shared/bpftrace/debian-bpftrace keeps
// (scripts/install-deps prepares them).
enum class BpftraceLine { kDebian017, kBuild023, kTrixie, kSid };

// A real bpftrace that runs here, and the folder of the tools it ships (empty for a build
// without them).
struct RealBpftraceBinary {
  fs::path program;
  fs::path tools;
};

// The bpftrace of `line` when it runs here (root, tracefs, its libraries); none, with why in
// `why`, otherwise.
std::optional<RealBpftraceBinary> FindRealBpftrace(BpftraceLine line, std::string& why);

// True in a build with AddressSanitizer or ThreadSanitizer, whose allocators hold freed memory
// back and whose threads cost more: memory figures mean little there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// What /proc tells of a process: its threads, open descriptors and resident memory.
struct ProcessUsage {
  size_t threads = 0;
  size_t fds = 0;
  size_t rssKiB = 0;
};
ProcessUsage MeasureProcess(pid_t pid);

// What a shell command printed and how it ended.
struct ShellOutcome {
  int exitCode = -1;   // -1 when the command did not exit by itself
  std::string output;  // standard output and standard error, as they came
};

// Runs `command` with /bin/sh, its standard error joined to its standard output.
ShellOutcome RunInShell(const std::string& command);

// `text` quoted for the shell, as one word.
std::string ShellQuote(const std::string& text);
std::string ShellQuote(const fs::path& path);

// promtool's verdict on the exposition in `file` (`promtool check metrics`): exit status 0 when
// clean, 3 with lint hints only, 1 when it cannot be parsed.
ShellOutcome PromtoolCheck(const fs::path& file);

class KestrixProcess {
 public:
  // Starts `program` (the built kestrix unless given) with `args`, in `workdir`.
  KestrixProcess(const std::vector<std::string>& args, const fs::path& workdir,
                 const fs::path& program = KestrixBinary());
  ~KestrixProcess();
  KestrixProcess(const KestrixProcess&) = delete;
  KestrixProcess& operator=(const KestrixProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The process that serves HTTP: kestrix's serving side when kestrix, started as root, runs in
  // two (the child that runs the same program), else kestrix itself.
  pid_t ServingPid() const;
  void Signal(int signo) const;
  // Waits for the program to end; its wait status, or none at the timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the captured output contains `text`.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  fs::path stdoutPath_;
  fs::path stderrPath_;
};

// kestrix with `args` in `workdir`, run by `wrapper` when there is one: a program and its first
// arguments, which ends by running what follows them (setpriv, a dynamic loader), the built
// program and its arguments.
std::unique_ptr<KestrixProcess> StartKestrix(const std::vector<std::string>& args,
                                             const fs::path& workdir,
                                             const std::vector<std::string>& wrapper = {});

// Asks `pred` every 20 ms until it holds (true) or `timeout` has passed (false).
template <typename Pred>
bool PollUntil(std::chrono::milliseconds timeout, Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Waits until `file` exists and contains `text`.
bool WaitForFile(const fs::path& file, const std::string& text, std::chrono::milliseconds timeout);

// Waits until something accepts TCP connections on 127.0.0.1:port (a TLS port too, which a plain
// request gets no answer from).
bool WaitForAccept(int port, std::chrono::milliseconds timeout);

// Retries GET until the server answers (any status), up to the timeout.
std::optional<HttpReply> WaitForHttp(int port, const std::string& target,
                                     std::chrono::milliseconds timeout);

// The first value of the answer of the Prometheus on 127.0.0.1:`port` to the instant query
// `expr`, or none.
std::optional<double> PrometheusQuery(int port, const std::string& expr);

// A real Prometheus server (Debian's /usr/bin/prometheus) in a folder of its own, scraping one
// kestrix on loopback every second (job "kestrix") and evaluating its rules every second;
// killed with its folder's owner.
class PrometheusServer {
 public:
  // Starts `program` on a free port, scraping 127.0.0.1:`targetPort`; `extraArgs` go on its
  // command line, and it loads the rules of `ruleFiles`.
  PrometheusServer(const fs::path& dir, int targetPort, std::vector<std::string> extraArgs = {},
                   const fs::path& program = "/usr/bin/prometheus",
                   const std::vector<fs::path>& ruleFiles = {});

  // Waits until it answers its readiness probe.
  bool Ready(std::chrono::milliseconds timeout = 30s);
  // The whole JSON answer to an instant query; empty when there is none.
  std::string QueryJson(const std::string& expr);
  // The first value of an instant query's answer, or none.
  std::optional<double> Query(const std::string& expr);
  // Asks again until the query has an answer, up to `timeout`.
  std::optional<double> WaitForQuery(const std::string& expr,
                                     std::chrono::milliseconds timeout = 20s);
  // The whole JSON answer of /api/v1/rules: each rule with its health and state; empty when
  // there is none.
  std::string RulesJson();
  std::string Stderr() const { return process_->Stderr(); }

 private:
  int port_ = 0;
  std::unique_ptr<KestrixProcess> process_;
};

// Debian 13's Prometheus (2.53, which reads the start times of counters and histograms), as
// scripts/install-deps unpacks it; none when it is not there.
std::optional<fs::path> TrixiePrometheus();

// The pid of a child of `parent` whose command line holds `needle`, from /proc (kestrix's serving
// side left out); none if no child does.
std::optional<pid_t> ChildWith(pid_t parent, const std::string& needle);

// The names of a process's threads, from /proc.
std::vector<std::string> ThreadNames(pid_t pid);

// The value of the first series line of a text exposition that starts with `series` (a metric
// name, with its labels if it has any), or none.
std::optional<double> SeriesValue(const std::string& exposition, const std::string& series);

// How many times `needle` occurs in `text`.
size_t Count(const std::string& text, const std::string& needle);

// Index of `needle` in `haystack` at or after `from`, or npos.
size_t Find(const std::string& haystack, const std::string& needle, size_t from = 0);

}  // namespace kestrix::e2e
