#include "internal/privsep/split.hpp"

#include <fmt/format.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "internal/privsep/broker.hpp"
#include "pkg/sys/read_file.hpp"
#include "pkg/sys/spawn.hpp"

namespace kestrix::privsep {
namespace {

constexpr const char* kSideVariable = "KESTRIX_SERVING_SIDE";

errors::Error SystemError(std::string_view what) {
  return errors::Errorf("{}: {}", what, sys::ErrnoText(errno));
}

// The numbers of "a,b,c,d".
bool ParseNumbers(std::string_view text, long (&out)[4]) {
  for (int i = 0; i < 4; ++i) {
    const size_t comma = i < 3 ? text.find(',') : text.size();
    if (comma == std::string_view::npos) return false;
    std::string_view part = text.substr(0, comma);
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out[i]);
    if (ec != std::errc() || end != part.data() + part.size() || out[i] < 0) return false;
    text.remove_prefix(std::min(text.size(), comma + 1));
  }
  return true;
}

// The highest capability this kernel knows.
int LastCapability() {
  errors::Result<std::string> text = sys::ReadFile("/proc/sys/kernel/cap_last_cap");
  int last = CAP_LAST_CAP;
  if (text.ok())
    (void)std::from_chars(text.value().data(), text.value().data() + text.value().size(), last);
  return last;
}

// Whether any capability is left in the effective, permitted or inheritable set.
bool HoldsCapabilities() {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return true;
  for (const auto& d : data) {
    if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) return true;
  }
  return false;
}

// The user's ids; fails for an unknown user, and for root, whose rights the split is to shed.
errors::Result<ServingSide> LookUpUser(const std::string& user) {
  errors::Result<sys::RunAs> ids = sys::LookUpUser(user);
  if (!ids.ok()) return errors::Errorf("--web.user: {}", ids.error());
  if (ids.value().uid == 0) {
    return errors::Errorf("--web.user: \"{}\" is root; the serving side runs unprivileged", user);
  }
  return ServingSide{.socket = -1, .uid = ids.value().uid, .gid = ids.value().gid};
}

// The program file this process runs, found before the serving side is started from it.
errors::Result<std::string> OwnProgram() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return SystemError("readlink /proc/self/exe");
  return std::string(path, static_cast<size_t>(n));
}

}  // namespace

std::optional<ServingSide> ServingSideOf() {
  const char* value = std::getenv(kSideVariable);
  if (value == nullptr) return std::nullopt;
  long numbers[4] = {};
  const bool ok = ParseNumbers(value, numbers);
  (void)::unsetenv(kSideVariable);
  if (!ok) return std::nullopt;
  return ServingSide{.socket = static_cast<int>(numbers[0]),
                     .uid = static_cast<uid_t>(numbers[1]),
                     .gid = static_cast<gid_t>(numbers[2]),
                     .parent = static_cast<pid_t>(numbers[3])};
}

errors::Error DropPrivileges(const ServingSide& side) {
  if (::setgroups(0, nullptr) != 0) return SystemError("setgroups");
  if (::setresgid(side.gid, side.gid, side.gid) != 0) return SystemError("setresgid");
  // The bounding set goes while this process may still drop it: nothing it ever runs regains
  // a capability. Without CAP_SETPCAP it stays, and no new privileges guards the same.
  for (int cap = 0; cap <= LastCapability(); ++cap) (void)::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  // From root to another user, the kernel clears the permitted and effective sets.
  if (::setresuid(side.uid, side.uid, side.uid) != 0) return SystemError("setresuid");
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return SystemError("prctl(PR_SET_NO_NEW_PRIVS)");
  if (HoldsCapabilities()) return errors::Errorf("capabilities are left after the switch");
  // A change of user clears the parent-death signal: set again, the serving side still ends
  // with the privileged side, also when that ended before now.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
    return SystemError("prctl(PR_SET_PDEATHSIG)");
  if (::getppid() != side.parent) return errors::Errorf("the privileged side has ended");
  return {};
}

errors::Result<Broker::Ended> RunPrivilegedSide(const PrivilegedSettings& settings) {
  errors::Result<ServingSide> side = LookUpUser(settings.user);
  if (!side.ok()) return side.error();
  errors::Result<std::string> program = OwnProgram();
  if (!program.ok()) return program.error();

  // The stop and reload signals are read from a descriptor and passed on; the serving side,
  // started with the default signal mask, handles them as kestrix alone does.
  sigset_t passed;
  sigemptyset(&passed);
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&passed, signo);
  if (::pthread_sigmask(SIG_BLOCK, &passed, nullptr) != 0) return SystemError("pthread_sigmask");
  sys::UniqueFd signals(::signalfd(-1, &passed, SFD_CLOEXEC));
  if (!signals) return SystemError("signalfd");

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return SystemError("socketpair");
  sys::UniqueFd ours(pair[0]);
  sys::UniqueFd theirs(pair[1]);
  std::vector<std::string> argv{settings.program};
  argv.insert(argv.end(), settings.args.begin(), settings.args.end());
  errors::Result<pid_t> server =
      sys::Spawn({.path = program.value(),
                  .args = std::move(argv),
                  .stdoutFd = STDOUT_FILENO,
                  .stderrFd = STDERR_FILENO,
                  .killWithParent = true,
                  .passFd = theirs.get(),
                  .extraEnv = {fmt::format("{}=3,{},{},{}", kSideVariable, side.value().uid,
                                           side.value().gid, ::getpid())}});
  if (!server.ok()) return server.error();
  theirs.reset();
  Broker broker({.socket = std::move(ours),
                 .server = server.value(),
                 .serverEnded = sys::UniqueFd(sys::PidFd(server.value())),
                 .signals = std::move(signals),
                 .configPath = settings.configPath,
                 .webConfigPath = settings.webConfigPath,
                 .options = settings.options,
                 .holdStats = settings.holdStats,
                 .bpftraceAs = settings.bpftraceAs});
  return broker.Run();
}

}  // namespace kestrix::privsep
