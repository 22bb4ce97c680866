/*
 * Launches an exporter as a child process, polls it until it answers /healthz, and later stops and
 * reaps it. Start writes a configuration for a free port and then goes through StartCommand, so an
 * exporter given as a plain command line takes the same launch and polling path. The state between
 * calls is in pid_ and serving_: a pid_ of -1 means there is no child to signal or reap, and
 * serving_ is looked up once the health check has succeeded.
 */
#include "exporter_run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "http_client.hpp"

extern char** environ;

namespace kestrix::bench {

namespace {

// Long enough for the real bpftrace to compile and attach its probes on a busy machine.
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// WNOHANG makes waitpid return 0 while the child still runs. A true result has also reaped the
// child, so its pid must not be signalled or waited for afterwards.
bool Exited(pid_t pid, int& status) { return ::waitpid(pid, &status, WNOHANG) == pid; }

}  // namespace

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  // The port in addr is still 0, which lets the kernel choose one at bind; getsockname then reads
  // the choice back into addr.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::string ExporterRun::Start(const ExporterConfig& c) {
  const std::string& dir = c.dir;
  uint16_t port = FreePort();
  if (port == 0) return "no free port";
  std::string config = dir + "/kestrix.yaml";
  {
    // The deployment's log level (info): what a scrape logs there is part of its cost.
    std::ofstream out(config, std::ios::trunc);
    out << fmt::format(
        "address: 127.0.0.1\nport: {}\nmetricsPath: /metrics\nlog:\n  level: info\n"
        "  log_path: {}/kestrix.log\nbpftrace_path: {}\nscript_path: {}\nvar_defs: {}\n",
        port, dir, c.bpftrace, c.script, c.varDefs);
    if (!out) return "cannot write " + config;
  }
  std::vector<std::string> args = {c.kestrix, "-c", config};
  args.insert(args.end(), c.args.begin(), c.args.end());
  return StartCommand(port, std::move(args), c.env, dir + "/kestrix.out");
}

namespace {

namespace fs = std::filesystem;

// The child of `pid` that runs the same program (kestrix's serving side), else `pid` itself.
pid_t ServingProcess(pid_t pid) {
  std::error_code ec;
  const fs::path program = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name sits in parentheses and may itself hold spaces or a ')', so parsing starts
    // after the last one: "42 (a) b) S 7" leaves " S 7", hence state S and parent 7.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    std::error_code linkError;
    // Both tests are needed: a child that runs another program, such as bpftrace, has the right
    // parent but not the right executable.
    if (parent == pid && fs::read_symlink(entry.path() / "exe", linkError) == program) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return pid;
}

}  // namespace

std::string ExporterRun::StartCommand(uint16_t port, std::vector<std::string> args,
                                      const std::vector<std::string>& extraEnv,
                                      const std::string& output) {
  port_ = port;
  const std::string program = args.front();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Spawn actions run in the order they were added, so stderr must be duplicated after stdout has
  // been opened on the output file.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until posix_spawn has
  // returned; the same holds for env and envp below.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = extraEnv;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return fmt::format("cannot start {}: error {}", program, rc);
  }

  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Checked before each probe, so an exporter that dies early is reported at once instead of
    // after the full start timeout.
    if (Exited(pid_, status)) {
      pid_ = -1;
      return fmt::format("{} exited during start-up (status {}); see {}", program, status, output);
    }
    HttpClient probe(port_);
    HttpReply r = probe.Get("/healthz", Coding::kIdentity);
    if (r.error.empty() && r.status == 200) {
      serving_ = ServingProcess(pid_);
      return {};
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  Stop();
  return fmt::format("{} did not serve /healthz in time; see {}", program, output);
}

void ExporterRun::Stop() {
  // Makes a second call harmless, including the one from the destructor after an explicit Stop or
  // a failed start.
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  while (!Exited(pid_, status)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  pid_ = -1;
  serving_ = -1;
}

}  // namespace kestrix::bench
