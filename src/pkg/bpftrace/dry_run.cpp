#include "pkg/bpftrace/dry_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "pkg/sys/fd.hpp"
#include "pkg/sys/spawn.hpp"

namespace kestrix::bpftrace {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUndefined = "Undefined map: @";
// What a dry run says is read up to this much: its errors, with the lines they point at.
constexpr size_t kMaxStderrBytes = size_t{1} << 20;

// Everything `fd` gives until its writer closes it, `deadline` passes, or there is too much.
std::string ReadUntilClosed(int fd, Clock::time_point deadline) {
  std::string text;
  char block[4096];
  while (text.size() < kMaxStderrBytes) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
    int n = ::poll(&readable, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(block, static_cast<size_t>(got));
  }
  return text;
}

}  // namespace

std::vector<std::string> UndefinedMaps(const std::string& bpftracePath,
                                       const std::string& scriptPath, const std::string& includeDir,
                                       std::chrono::milliseconds limit) {
  std::string path = bpftracePath;
  if (path.find('/') == std::string::npos) {
    std::optional<std::string> found = sys::LookPath(path);
    if (!found) return {};
    path = *found;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  sys::UniqueFd readEnd(fds[0]);
  sys::UniqueFd writeEnd(fds[1]);
  sys::UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!devNull) return {};
  errors::Result<pid_t> pid =
      sys::Spawn({.path = path,
                  .args = {bpftracePath, "--dry-run", "-f", "json", "-I", includeDir, scriptPath},
                  .stdoutFd = devNull.get(),
                  .stderrFd = writeEnd.get()});
  writeEnd.reset();
  if (!pid.ok()) return {};
  const std::string said = ReadUntilClosed(readEnd.get(), Clock::now() + limit);
  ::kill(pid.value(), SIGKILL);  // done, or out of time: nothing more is needed of it
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid.value()), &info, WEXITED) != 0 && errno == EINTR) {
  }
  std::vector<std::string> names;
  for (size_t at = said.find(kUndefined); at != std::string::npos;
       at = said.find(kUndefined, at + 1)) {
    const size_t from = at + kUndefined.size();
    const size_t to = said.find_first_not_of(
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_", from);
    std::string name = said.substr(from, (to == std::string::npos ? said.size() : to) - from);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

}  // namespace kestrix::bpftrace
