#include "pkg/bpftrace/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "pkg/bpftrace/handshake.hpp"
#include "pkg/logger/plain.hpp"
#include "pkg/sys/fd.hpp"

extern char** environ;

namespace kestrix::bpftrace {

// What the exit watcher shares with the Process. The watcher marks the child reaped under `mu`
// before it reaps it, and signals are sent under `mu` only while the child is not marked, so a
// signal never reaches a pid that has been reaped and may have been given to another process.
namespace detail {
struct ChildState {
  std::mutex mu;
  std::condition_variable reapedChanged;  // notified when `reaped` becomes true
  pid_t pid = -1;                         // guarded by mu
  bool started = false;                   // guarded by mu
  bool reaped = false;                    // guarded by mu
  bool ending = false;     // guarded by mu: the owner is ending the child; its end is not reported
  sys::UniqueFd exitedFd;  // becomes readable once the child has ended with status 0
};
}  // namespace detail

namespace {

// How long an ending child has between SIGTERM and SIGKILL.
constexpr auto kEndGrace = std::chrono::seconds(2);

std::string Lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// An errno value as a short lower-case text ("no such file or directory").
std::string ErrnoText(int errnum) {
  const char* text = ::strerrordesc_np(errnum);
  if (text == nullptr) return fmt::format("errno {}", errnum);
  return Lowercase(text);
}

// A signal by its description ("killed", "terminated").
std::string SignalText(int signo) {
  const char* text = ::sigdescr_np(signo);
  if (text == nullptr) return fmt::format("signal {}", signo);
  return Lowercase(text);
}

// Why the child ended, as "exit status 1" or "signal: killed"; empty for exit status 0.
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

// The directories of PATH in turn; an empty entry is the working directory.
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
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// Waits for the child to end and reports how it ended. A failure ends the whole program: the
// exporter cannot do its work without bpftrace. An end the owner asked for is not reported.
void WatchExit(detail::ChildState& child, pid_t pid) {
  siginfo_t info{};
  int waitError = 0;
  // Wait without reaping first, so that the child is marked reaped under the lock before its
  // pid is given back.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      waitError = errno;
      break;
    }
  }
  bool ending = false;
  {
    std::scoped_lock lock(child.mu);
    child.reaped = true;
    if (waitError == 0) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    ending = child.ending;
  }
  child.reapedChanged.notify_all();
  if (ending) return;
  std::string failure =
      waitError != 0 ? fmt::format("waitid: {}", ErrnoText(waitError)) : EndText(info);
  if (!failure.empty()) logger::PlainFatalf("bpftrace process exited: {}", failure);
  logger::Plainf("bpftrace process exited");
  uint64_t one = 1;
  (void)!::write(child.exitedFd.get(), &one, sizeof one);
}

// Starts the program with the standard streams the exporter wants for bpftrace. Signal mask and
// handlers start out at their defaults, whatever the exporter's threads block or ignore.
int Spawn(const std::string& path, const std::vector<std::string>& args, int stdoutFd, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawn_file_actions_init(&actions)) return rc;
  if (int rc = ::posix_spawnattr_init(&attr)) {
    ::posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  // bpftrace gets the three standard streams and nothing else, also not descriptors that the
  // exporter itself inherited without close-on-exec.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0)
    rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) {
    std::vector<std::string> argStore(args);
    std::vector<char*> argv;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  }
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace

errors::Result<std::unique_ptr<Process>> NewProcess(const std::string& bpftracePath,
                                                    const std::string& scriptPath) {
  auto process = std::make_unique<Process>(Process::Key{});
  process->path_ = bpftracePath;
  if (bpftracePath.find('/') == std::string::npos) {
    if (std::optional<std::string> found = LookPath(bpftracePath)) {
      process->path_ = *found;
    } else {
      process->pathError_ =
          fmt::format("exec: \"{}\": executable file not found in $PATH", bpftracePath);
    }
  }
  process->args_ = {bpftracePath, "-f", "json", scriptPath};

  auto child = std::make_unique<detail::ChildState>();
  child->exitedFd.reset(::eventfd(0, EFD_CLOEXEC));
  if (!child->exitedFd) return errors::Errorf("eventfd: {}", ErrnoText(errno));
  // Both ends close on exec, so no other child inherits them; the child gets its copy of the
  // write end as its standard output.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::Errorf("pipe2: {}", ErrnoText(errno));
  sys::UniqueFd readEnd(fds[0]);
  process->writeFd_.reset(fds[1]);
  process->child_ = std::move(child);
  process->reader_ =
      std::make_unique<LineReader>(std::move(readEnd), process->child_->exitedFd.get());
  return process;
}

Process::Process(Key) {}

Process::~Process() { End(); }

void Process::End() {
  detail::ChildState& child = *child_;
  {
    std::unique_lock lock(child.mu);
    if (child.started && !child.reaped) {
      // bpftrace detaches its probes on SIGTERM; one that takes too long gets SIGKILL.
      child.ending = true;
      ::kill(child.pid, SIGTERM);
      if (!child.reapedChanged.wait_for(lock, kEndGrace, [&child] { return child.reaped; })) {
        ::kill(child.pid, SIGKILL);
      }
    }
  }
  if (watcher_.joinable()) watcher_.join();
}

errors::Error Process::Start() {
  detail::ChildState& child = *child_;
  {
    std::scoped_lock lock(child.mu);
    if (child.started) return errors::Errorf("bpftrace already started");
  }
  std::string rest;
  for (size_t i = 1; i < args_.size(); ++i) {
    if (i > 1) rest.push_back(' ');
    rest.append(args_[i]);
  }
  logger::Plainf("starting `{} {}`...", path_, rest);
  if (!pathError_.empty()) return errors::Error(pathError_);

  pid_t pid = -1;
  int rc = Spawn(path_, args_, writeFd_.get(), pid);
  writeFd_.reset();
  if (rc != 0) return errors::Errorf("fork/exec {}: {}", path_, ErrnoText(rc));
  {
    std::scoped_lock lock(child.mu);
    child.pid = pid;
    child.started = true;
  }
  try {
    watcher_ = std::thread(WatchExit, std::ref(child), pid);
  } catch (const std::system_error& e) {
    return errors::Errorf("cannot start the bpftrace exit watcher: {}", e.what());
  }
  return handshake();
}

errors::Error Process::handshake() {
  JsonDecoder decoder;
  Output out;
  for (;;) {
    LineRead read = reader_->ReadLine();
    if (read.status != LineRead::kLine) break;
    errors::Result<bool> done = HandshakeLine(decoder, out, read.line, numProbes_);
    if (!done.ok()) return done.error();
    if (done.value()) break;
  }
  if (numProbes_ > 0) {
    logger::Plainf("bpftrace started successfully (attached to {} probes)", numProbes_);
  }
  return {};
}

errors::Error Process::SendSigusr1() { return signal(SIGUSR1); }
errors::Error Process::SendSigint() { return signal(SIGINT); }

errors::Error Process::signal(int signo) {
  std::scoped_lock lock(child_->mu);
  if (!child_->started) return errors::Errorf("os: process not started");
  if (child_->reaped) return errors::Errorf("os: process already finished");
  if (::kill(child_->pid, signo) != 0) return errors::Errorf("os: {}", ErrnoText(errno));
  return {};
}

}  // namespace kestrix::bpftrace
