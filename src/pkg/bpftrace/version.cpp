#include "pkg/bpftrace/version.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "pkg/sys/fd.hpp"
#include "pkg/sys/spawn.hpp"

namespace kestrix::bpftrace {
namespace {

constexpr std::string_view kPrefix = "bpftrace v";
// More than any version line; an answer longer than this is not one.
constexpr size_t kMaxAnswerBytes = 4096;
// The first version that no longer prints the maps on SIGUSR1.
constexpr int kSignalProbeMinor = 22;

using Clock = std::chrono::steady_clock;

// Reads a decimal number at the front of `text`, consuming it.
std::optional<int> TakeNumber(std::string_view& text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return value;
}

// Reads the child's answer until it closes its output, the limit passes, or the answer is too
// long to be a version.
errors::Result<std::string> ReadAnswer(int fd, Clock::time_point deadline) {
  std::string answer;
  char block[512];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return errors::Error("no answer in time");
    pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
    int n = ::poll(&readable, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Errorf("poll: {}", sys::ErrnoText(errno));
    if (n == 0) continue;
    ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return answer;
    answer.append(block, static_cast<size_t>(got));
    if (answer.size() > kMaxAnswerBytes) return errors::Error("answer too long");
  }
}

}  // namespace

std::optional<Version> ParseVersion(std::string_view answer) {
  size_t at = answer.find(kPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = answer.substr(at + kPrefix.size());
  std::string_view text = rest.substr(0, rest.find_first_of(" \t\r\n"));
  Version v;
  std::string_view numbers = text;
  std::optional<int> major = TakeNumber(numbers);
  if (!major || !numbers.starts_with('.')) return std::nullopt;
  numbers.remove_prefix(1);
  std::optional<int> minor = TakeNumber(numbers);
  if (!minor) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  if (numbers.starts_with('.')) {
    numbers.remove_prefix(1);
    v.patch = TakeNumber(numbers).value_or(0);
  }
  v.text = std::string(text);
  return v;
}

errors::Result<Version> AskVersion(const std::string& bpftracePath,
                                   std::chrono::milliseconds limit) {
  std::string path = bpftracePath;
  if (path.find('/') == std::string::npos) {
    std::optional<std::string> found = sys::LookPath(path);
    if (!found) return errors::Errorf("exec: \"{}\": executable file not found in $PATH", path);
    path = *found;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::Errorf("pipe2: {}", sys::ErrnoText(errno));
  sys::UniqueFd readEnd(fds[0]);
  sys::UniqueFd writeEnd(fds[1]);
  errors::Result<pid_t> pid =
      sys::Spawn({.path = path, .args = {bpftracePath, "--version"}, .stdoutFd = writeEnd.get()});
  writeEnd.reset();
  if (!pid.ok()) return pid.error();

  errors::Result<std::string> answer = ReadAnswer(readEnd.get(), Clock::now() + limit);
  // Whatever it answered, it has nothing more to say.
  ::kill(pid.value(), SIGKILL);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid.value()), &info, WEXITED) != 0 && errno == EINTR) {
  }
  if (!answer.ok()) return answer.error();
  if (info.si_code != CLD_EXITED || info.si_status != 0) {
    // Killed by us above only if it had not ended by itself with its output closed.
    if (!(info.si_code == CLD_KILLED && info.si_status == SIGKILL)) {
      return errors::Errorf("{} --version: {}", bpftracePath, sys::EndText(info));
    }
  }
  std::optional<Version> version = ParseVersion(answer.value());
  if (!version) {
    std::string_view first = answer.value();
    first = first.substr(0, first.find('\n'));
    return errors::Errorf("unreadable answer to {} --version: \"{}\"", bpftracePath, first);
  }
  return *version;
}

bool DumpsMapsOnSignal(const Version& version) {
  return version.major == 0 && version.minor < kSignalProbeMinor;
}

}  // namespace kestrix::bpftrace
