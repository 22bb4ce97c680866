/*
 * Starts programs as child processes for the tests and watches them from outside, through captured
 * output files, /proc, signals and HTTP. KestrixProcess is the base: it spawns into a process
 * group of its own, and its destructor kills that group and searches standard error for sanitizer
 * reports. PrometheusServer writes a configuration and runs its program through the same class.
 * WaitExit records the end of a child in reaped_ and status_, which Signal, Running and the
 * destructor consult before they touch the pid. Bounded waits go through PollUntil, and helper
 * commands through RunInShell with ShellQuote.
 */
#include "e2e/harness.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

// Handed to posix_spawn below, so a child inherits the test runner's environment.
extern char** environ;

namespace kestrix::e2e {

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose a free port at bind, and getsockname then reads the choice
  // back. The socket is closed before the return, so the port is free at that moment but not
  // reserved.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

fs::path KestrixBinary() { return KESTRIX_BINARY; }
fs::path FakeBpftrace() { return testing::FakeBpftracePath(); }
fs::path SourceDir() { return KESTRIX_SOURCE_DIR; }

bool RealBpftraceUsable() {
  return ::geteuid() == 0 && fs::exists("/usr/bin/bpftrace") &&
         fs::exists("/sys/kernel/tracing/events");
}

namespace {

// Where the machine's shared bpftrace files are: beside the checkout, or where this machine
// keeps them.
std::vector<fs::path> SharedBpftraceDirs() {
  return {SourceDir() / "../shared/bpftrace", "/work/shared/bpftrace"};
}

// `path` when it answers --version as a bpftrace does; none, with why, otherwise.
std::optional<fs::path> Answering(const fs::path& path, std::string& why) {
  // Running the program, not just finding it, also catches a binary whose loader or libraries are
  // missing. The shell's complaint arrives in output and so ends up in `why`.
  ShellOutcome version = RunInShell(ShellQuote(path) + " --version");
  if (version.exitCode == 0 && version.output.starts_with("bpftrace v")) {
    // Resolves symbolic links and the ".." of the shared folder, so the path still holds in a
    // child that runs in another folder.
    return fs::canonical(path);
  }
  why = path.string() + " does not run here: " + version.output;
  return std::nullopt;
}

}  // namespace

// `why` is written only on the paths that return none, so a caller reads it only then.
std::optional<RealBpftraceBinary> FindRealBpftrace(BpftraceLine line, std::string& why) {
  if (!RealBpftraceUsable()) {
    why = "bpftrace cannot attach on this machine (root and tracefs are needed)";
    return std::nullopt;
  }
  switch (line) {
    case BpftraceLine::kDebian017: {
      std::optional<fs::path> program = Answering("/usr/bin/bpftrace", why);
      if (!program) return std::nullopt;
      return RealBpftraceBinary{*program, "/usr/sbin"};
    }
    case BpftraceLine::kBuild023: {
      std::vector<fs::path> candidates;
      // The environment's path goes first and so wins over the shared builds; if it names nothing
      // that exists, it is skipped like the others.
      if (const char* env = std::getenv("KESTRIX_BPFTRACE_0_23")) candidates.emplace_back(env);
      for (const fs::path& dir : SharedBpftraceDirs())
        candidates.push_back(dir / "bpftrace-0.23.5");
      for (const fs::path& path : candidates) {
        if (!fs::exists(path)) continue;
        std::optional<fs::path> program = Answering(path, why);
        // The first candidate that exists decides. One that is there but does not run ends the
        // search with its own reason, instead of being hidden by a later candidate.
        if (!program) return std::nullopt;
        return RealBpftraceBinary{*program, {}};
      }
      why = "no bpftrace 0.23.5 build on this machine";
      return std::nullopt;
    }
    case BpftraceLine::kTrixie:
    case BpftraceLine::kSid: {
      const std::string suite = line == BpftraceLine::kSid ? "sid" : "trixie";
      for (const fs::path& dir : SharedBpftraceDirs()) {
        if (!fs::exists(dir / "debian-bpftrace")) continue;
        // Prints the wrapper's path; builds its root only when scripts/install-deps has not.
        ShellOutcome made =
            RunInShell(ShellQuote(dir / "debian-bpftrace") + " " + suite + " 2>/dev/null");
        std::string wrapper = made.output.substr(0, made.output.find('\n'));
        // Exit status 0 with nothing printed is a failure too, as there would be no program to
        // run.
        if (made.exitCode != 0 || wrapper.empty()) {
          why = "debian-bpftrace " + suite + " failed: " + made.output;
          return std::nullopt;
        }
        std::optional<fs::path> program = Answering(wrapper, why);
        if (!program) return std::nullopt;
        // The tools are found from the resolved wrapper: /x/sid/bpftrace gives
        // /x/sid/root/usr/sbin.
        return RealBpftraceBinary{*program, program->parent_path() / "root/usr/sbin"};
      }
      why = "no debian-bpftrace on this machine to give Debian " + suite + "'s bpftrace";
      return std::nullopt;
    }
  }
  why = "unknown line";
  return std::nullopt;
}

ProcessUsage MeasureProcess(pid_t pid) {
  ProcessUsage usage;
  // With an error_code the iterators do not throw when the process is gone or its folder cannot be
  // read; the loop ends and the count stays at what was reached, perhaps 0.
  std::error_code ec;
  fs::path proc = fs::path("/proc") / std::to_string(pid);
  for (auto it = fs::directory_iterator(proc / "task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++usage.threads;
  }
  for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++usage.fds;
  }
  std::string status = ReadFile(proc / "status");
  std::smatch m;
  // A line such as "VmRSS:   5120 kB" gives 5120; without such a line rssKiB stays 0.
  if (std::regex_search(status, m, std::regex(R"(VmRSS:\s+(\d+) kB)"))) {
    usage.rssKiB = std::stoul(m[1]);
  }
  return usage;
}

ShellOutcome RunInShell(const std::string& command) {
  ShellOutcome outcome;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return outcome;
  char chunk[4096];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) outcome.output.append(chunk, n);
  int status = ::pclose(pipe);
  // pclose gives a wait status, which is decoded only for a normal exit; a shell killed by a
  // signal leaves exitCode at -1. A command the shell cannot find shows as 127.
  if (status != -1 && WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  return outcome;
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added,
      // and a new one opened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

std::string ShellQuote(const fs::path& path) { return ShellQuote(path.string()); }

ShellOutcome PromtoolCheck(const fs::path& file) {
  return RunInShell("promtool check metrics < " + ShellQuote(file));
}

KestrixProcess::KestrixProcess(const std::vector<std::string>& args, const fs::path& workdir,
                               const fs::path& program)
    : stdoutPath_(workdir / "stdout.txt"), stderrPath_(workdir / "stderr.txt") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Two processes started in one workdir share these two files, and the later start empties them.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in the order they were added, so a relative workdir is still resolved from the
  // runner's folder when the output files are opened. The program is executed after this change,
  // so a relative program path is looked up from workdir.
  posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child the leader of a new group whose id is its own pid; the destructor's
  // kill of -pid_ relies on that.
  posix_spawnattr_setpgroup(&attr, 0);
  // The test runner may block or ignore signals; the program starts with the defaults.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  // Unlike a handler, an ignored signal stays ignored across exec, so a runner that ignores
  // SIGTERM would otherwise pass that on.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The group, mask and default signals set above take effect only with their flags here.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvStrings;
  argvStrings.push_back(program.string());
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers go into argvStrings, so it must be complete before they are taken, as growing
  // it could move the strings, and must live until posix_spawn returns.
  for (std::string& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  // posix_spawn returns its error instead of setting errno; -1 tells the destructor there is
  // nothing to kill or wait for.
  if (posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

KestrixProcess::~KestrixProcess() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);  // the program and whatever it started
  // After SIGKILL this wait ends soon and leaves no zombie. It comes before standard error is
  // read, so the program can add nothing more to it.
  if (!reaped_) ::waitpid(pid_, &status_, 0);
  // In a sanitizer build, a report from the program fails the test that ran it, whatever the
  // test itself looked at.
  std::string err = Stderr();
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                           "WARNING: ThreadSanitizer", ": runtime error: "}) {
    size_t at = err.find(mark);
    if (at != std::string::npos) {
      // Up to 200 characters before the mark are kept for context: a mark at 500 prints from 300,
      // one at 150 from 0, where a plain subtraction would wrap around.
      ADD_FAILURE() << "sanitizer report from the program:\n"
                    << err.substr(at > 200 ? at - 200 : 0);
      break;
    }
  }
}

void KestrixProcess::Signal(int signo) const {
  // Goes to the program alone, not its group, so a test sees how the program itself ends its
  // children. Once reaped, the pid may belong to another process, so nothing is sent.
  if (!reaped_) ::kill(pid_, signo);
}

bool KestrixProcess::Running() {
  if (reaped_) return false;
  // PollUntil asks once before it looks at the deadline, so a zero timeout is a single check. If
  // the program has ended, this reaps it and keeps the status for a later WaitExit.
  return !WaitExit(0ms).has_value();
}

std::optional<int> KestrixProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  bool done = PollUntil(timeout, [this] {
    // WNOHANG gives 0 while the child runs, so only its own pid means it ended. status_ is the raw
    // wait status: exit code 1 is stored as 256 and needs WEXITSTATUS.
    pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    return r == pid_;
  });
  if (!done) return std::nullopt;
  // A child can be waited for only once, so later calls answer from status_.
  reaped_ = true;
  return status_;
}

std::unique_ptr<KestrixProcess> StartKestrix(const std::vector<std::string>& args,
                                             const fs::path& workdir,
                                             const std::vector<std::string>& wrapper) {
  if (wrapper.empty()) return std::make_unique<KestrixProcess>(args, workdir);
  // With wrapper {/usr/bin/setpriv, --nnp} and args {-c, k.yaml}, setpriv is the program and its
  // arguments are --nnp, the kestrix path, -c, k.yaml. posix_spawn does not search PATH, so the
  // wrapper's first item must be a path.
  std::vector<std::string> wrapped(wrapper.begin() + 1, wrapper.end());
  wrapped.push_back(KestrixBinary().string());
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return std::make_unique<KestrixProcess>(wrapped, workdir, wrapper.front());
}

std::string KestrixProcess::Stdout() const { return ReadFile(stdoutPath_); }
std::string KestrixProcess::Stderr() const { return ReadFile(stderrPath_); }

bool KestrixProcess::WaitForStderr(const std::string& text,
                                   std::chrono::milliseconds timeout) const {
  // The whole file is read again each round, so a text that arrives in several writes is still
  // found.
  return PollUntil(timeout, [&] { return Stderr().find(text) != std::string::npos; });
}

bool KestrixProcess::WaitForStdout(const std::string& text,
                                   std::chrono::milliseconds timeout) const {
  return PollUntil(timeout, [&] { return Stdout().find(text) != std::string::npos; });
}

bool WaitForFile(const fs::path& file, const std::string& text, std::chrono::milliseconds timeout) {
  return PollUntil(timeout, [&] { return ReadFile(file).find(text) != std::string::npos; });
}

bool WaitForAccept(int port, std::chrono::milliseconds timeout) {
  return PollUntil(timeout, [&] { return HttpConnection(port).connected(); });
}

std::optional<HttpReply> WaitForHttp(int port, const std::string& target,
                                     std::chrono::milliseconds timeout) {
  std::optional<HttpReply> res;
  // The deadline is looked at only between tries, so a try begun just before it can make the call
  // outlast `timeout`.
  PollUntil(timeout, [&] {
    res = HttpRequest(port, "GET", target, {}, 2s);
    return res.has_value();
  });
  return res;
}

std::optional<fs::path> TrixiePrometheus() {
  fs::path program = "/var/cache/kestrix/prometheus-trixie/root/usr/bin/prometheus";
  if (!fs::exists(program)) return std::nullopt;
  return program;
}

namespace {

// The children of `parent`, from /proc, each with whether it runs the built kestrix (its serving
// side).
std::vector<std::pair<pid_t, bool>> ChildrenOf(pid_t parent) {
  std::vector<std::pair<pid_t, bool>> children;
  std::error_code ec;
  // The exe links in /proc hold resolved paths, so the built program's path is resolved too before
  // they are compared.
  const fs::path program = fs::canonical(KestrixBinary(), ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only names made of digits are processes; entries such as "self" or "meminfo" are passed
    // over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The parent is the fourth field of stat, after the command's name in parentheses.
    std::string stat = ReadFile(entry.path() / "stat");
    // The command's name may itself hold spaces and parentheses, so the last ')' ends it: "42 (a)
    // b) S 7" gives state S and parent 7.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid != parent) continue;
    std::error_code linkError;
    const bool kestrix = fs::read_symlink(entry.path() / "exe", linkError) == program;
    children.emplace_back(static_cast<pid_t>(std::stol(name)), kestrix);
  }
  return children;
}

}  // namespace

// Before the serving child exists this gives pid_ itself, so call it once the server answers.
pid_t KestrixProcess::ServingPid() const {
  for (const auto& [child, kestrix] : ChildrenOf(pid_)) {
    if (kestrix) return child;
  }
  return pid_;
}

std::optional<pid_t> ChildWith(pid_t parent, const std::string& needle) {
  for (const auto& [child, kestrix] : ChildrenOf(parent)) {
    // kestrix's own serving side, whose arguments may name a script too, is not looked at.
    if (kestrix) continue;
    // The arguments in cmdline are separated by NUL bytes, so `needle` must lie within one
    // argument; two arguments joined by a space are not found.
    if (ReadFile(fmt::format("/proc/{}/cmdline", child)).find(needle) != std::string::npos) {
      return child;
    }
  }
  return std::nullopt;
}

std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = ReadFile(task.path() / "comm");
    // The kernel ends comm with a newline and cuts names to 15 characters, so a longer thread name
    // is seen shortened.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

std::optional<double> SeriesValue(const std::string& exposition, const std::string& series) {
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    // The added space makes the name match whole: "hits" takes 4217 from "hits 4217" but passes
    // over "hits_total 5" and "hits{a=\"b\"} 5". Labels must be written just as the exposition has
    // them.
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return std::nullopt;
}

size_t Find(const std::string& haystack, const std::string& needle, size_t from) {
  return haystack.find(needle, from);
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

namespace {

std::string UrlEncode(const std::string& text) {
  std::string out;
  // unsigned char keeps bytes above 127 positive, as isalnum requires and as two hex digits need.
  // "a + b" becomes "a%20%2B%20b"; a bare '+' would be read as a space in a query.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The first sample value in a Prometheus query answer, or none.
std::optional<double> FirstValue(const std::string& json) {
  size_t at = json.find("\"value\":[");
  if (at == std::string::npos) return std::nullopt;
  // From "value":[12.5,"42"] this skips the timestamp to the quoted sample, and stod stops at the
  // closing quote, giving 42. An empty result has no such array and gives none.
  at = json.find(",\"", at);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(json.substr(at + 2));
}

}  // namespace

PrometheusServer::PrometheusServer(const fs::path& dir, int targetPort,
                                   std::vector<std::string> extraArgs, const fs::path& program,
                                   const std::vector<fs::path>& ruleFiles)
    : port_(FreePort()) {
  // The folder must exist before the configuration is written and before the child changes into
  // it.
  fs::create_directories(dir);
  std::string rules;
  for (const fs::path& file : ruleFiles) rules += "  - '" + file.string() + "'\n";
  WriteFile(dir / "prometheus.yml",
            "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n" +
                (rules.empty() ? std::string() : "rule_files:\n" + rules) +
                "scrape_configs:\n  - job_name: kestrix\n    static_configs:\n"
                "      - targets: ['127.0.0.1:" +
                std::to_string(targetPort) + "']\n");
  // The child runs with `dir` as its working folder, so `dir` must be absolute for these paths to
  // be found.
  std::vector<std::string> args = {"--config.file=" + (dir / "prometheus.yml").string(),
                                   "--storage.tsdb.path=" + (dir / "data").string(),
                                   "--web.listen-address=127.0.0.1:" + std::to_string(port_)};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  process_ = std::make_unique<KestrixProcess>(args, dir, program);
}

bool PrometheusServer::Ready(std::chrono::milliseconds timeout) {
  return WaitForHttp(port_, "/-/ready", timeout).has_value();
}

namespace {

std::string QueryJsonOf(int port, const std::string& expr) {
  auto res = HttpRequest(port, "GET", "/api/v1/query?query=" + UrlEncode(expr));
  // No reply and an error status both become an empty string, in which FirstValue finds nothing,
  // so Query cannot tell them from an empty result.
  if (!res || res->status != 200) return {};
  return res->body;
}

}  // namespace

std::optional<double> PrometheusQuery(int port, const std::string& expr) {
  return FirstValue(QueryJsonOf(port, expr));
}

std::string PrometheusServer::QueryJson(const std::string& expr) {
  return QueryJsonOf(port_, expr);
}

std::string PrometheusServer::RulesJson() {
  auto res = HttpRequest(port_, "GET", "/api/v1/rules");
  if (!res || res->status != 200) return {};
  return res->body;
}

std::optional<double> PrometheusServer::Query(const std::string& expr) {
  return PrometheusQuery(port_, expr);
}

std::optional<double> PrometheusServer::WaitForQuery(const std::string& expr,
                                                     std::chrono::milliseconds timeout) {
  std::optional<double> value;
  // Tests whether there is a value, not what it is, so an answer of 0 ends the wait.
  PollUntil(timeout, [&] { return (value = Query(expr)).has_value(); });
  return value;
}

}  // namespace kestrix::e2e
