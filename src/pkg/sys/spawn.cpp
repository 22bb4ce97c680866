#include "pkg/sys/spawn.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace kestrix::sys {
namespace {

// util-linux's setpriv: sets the parent-death signal, then runs the program (posix_spawn offers
// no way to set it in the child itself).
constexpr const char* kSetpriv = "/usr/bin/setpriv";

std::string Lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A signal by its description ("killed", "terminated").
std::string SignalText(int signo) {
  const char* text = ::sigdescr_np(signo);
  if (text == nullptr) return fmt::format("signal {}", signo);
  return Lowercase(text);
}

bool Executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// setpriv's arguments that run a program as `as`, with its capabilities ambient.
std::vector<std::string> RunAsArgs(const RunAs& as) {
  std::string caps;
  for (const std::string& cap : as.capabilities) caps += (caps.empty() ? "+" : ",+") + cap;
  std::vector<std::string> args{fmt::format("--reuid={}", as.uid),
                                fmt::format("--regid={}", as.gid), "--clear-groups"};
  if (!caps.empty()) args.insert(args.end(), {"--inh-caps=" + caps, "--ambient-caps=" + caps});
  return args;
}

// The argument vector that runs `how`, behind setpriv when the child must die with its parent
// or run as another user.
std::vector<std::string> Command(const SpawnOptions& how, std::string& program) {
  program = how.path;
  if ((!how.killWithParent && !how.runAs) || !Executable(kSetpriv)) return how.args;
  program = kSetpriv;
  std::vector<std::string> argv{kSetpriv};
  if (how.killWithParent) argv.insert(argv.end(), {"--pdeathsig", "KILL"});
  if (how.runAs) {
    std::vector<std::string> as = RunAsArgs(*how.runAs);
    argv.insert(argv.end(), as.begin(), as.end());
  }
  argv.insert(argv.end(), {"--", how.path});
  argv.insert(argv.end(), how.args.begin() + (how.args.empty() ? 0 : 1), how.args.end());
  return argv;
}

}  // namespace

errors::Result<RunAs> LookUpUser(const std::string& name) {
  const passwd* entry = ::getpwnam(name.c_str());
  if (entry == nullptr) return errors::Errorf("no user \"{}\" on this host", name);
  return RunAs{.uid = entry->pw_uid, .gid = entry->pw_gid};
}

std::string ErrnoText(int errnum) {
  const char* text = ::strerrordesc_np(errnum);
  if (text == nullptr) return fmt::format("errno {}", errnum);
  return Lowercase(text);
}

std::string EndText(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      if (info.si_status == 0) return {};
      return fmt::format("exit status {}", info.si_status);
    case CLD_KILLED:
      return fmt::format("signal: {}", SignalText(info.si_status));
    case CLD_DUMPED:
      return fmt::format("signal: {} (core dumped)", SignalText(info.si_status));
    default:
      return fmt::format("wait status {}", info.si_code);
  }
}

std::optional<std::string> LookPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  if (env == nullptr) return std::nullopt;
  std::string_view rest(env);
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) dir = ".";
    std::string candidate(dir);
    if (candidate.back() != '/') candidate.push_back('/');
    candidate.append(name);
    if (Executable(candidate)) return candidate;
  }
  return std::nullopt;
}

int PidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// The descriptor a child gets SpawnOptions::passFd as.
constexpr int kPassedFd = 3;

namespace {

// The child's descriptors: standard input on /dev/null, its output and error, the passed
// descriptor, and nothing else, also not descriptors that the exporter itself inherited without
// close-on-exec. 0, or the error.
int Descriptors(posix_spawn_file_actions_t& actions, const SpawnOptions& how) {
  int rc = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, how.stdoutFd, STDOUT_FILENO);
  if (rc == 0 && how.stderrFd >= 0) {
    rc = ::posix_spawn_file_actions_adddup2(&actions, how.stderrFd, STDERR_FILENO);
  }
  if (rc == 0 && how.passFd >= 0) {
    rc = ::posix_spawn_file_actions_adddup2(&actions, how.passFd, kPassedFd);
  }
  if (rc == 0) {
    rc = ::posix_spawn_file_actions_addclosefrom_np(
        &actions, how.passFd >= 0 ? kPassedFd + 1 : STDERR_FILENO + 1);
  }
  return rc;
}

// Signal mask and handlers start out at their defaults, whatever the exporter's threads block or
// ignore. 0, or the error.
int DefaultSignals(posix_spawnattr_t& attr) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  return rc;
}

// The exporter's environment with `extra` after it, as posix_spawn takes it; `extra` outlives
// what it returns.
std::vector<char*> Environment(std::vector<std::string>& extra) {
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (std::string& e : extra) envp.push_back(e.data());
  envp.push_back(nullptr);
  return envp;
}

}  // namespace

errors::Result<pid_t> Spawn(const SpawnOptions& how) {
  // Behind setpriv, a program that cannot be run would only show as setpriv's failure: report it
  // here, as posix_spawn reports it without setpriv.
  if ((how.killWithParent || how.runAs) && ::access(how.path.c_str(), X_OK) != 0) {
    return errors::Errorf("fork/exec {}: {}", how.path, ErrnoText(errno));
  }
  if (how.runAs && !Executable(kSetpriv)) {
    return errors::Errorf("fork/exec {}: {} is needed to run it as another user", how.path,
                          kSetpriv);
  }
  std::string program;
  std::vector<std::string> args = Command(how, program);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawn_file_actions_init(&actions)) {
    return errors::Errorf("fork/exec {}: {}", how.path, ErrnoText(rc));
  }
  if (int rc = ::posix_spawnattr_init(&attr)) {
    ::posix_spawn_file_actions_destroy(&actions);
    return errors::Errorf("fork/exec {}: {}", how.path, ErrnoText(rc));
  }
  int rc = Descriptors(actions, how);
  if (rc == 0) rc = DefaultSignals(attr);
  pid_t pid = -1;
  if (rc == 0) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> extra = how.extraEnv;
    std::vector<char*> envp = Environment(extra);
    rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return errors::Errorf("fork/exec {}: {}", how.path, ErrnoText(rc));
  return pid;
}

}  // namespace kestrix::sys
