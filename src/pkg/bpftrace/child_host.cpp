#include "pkg/bpftrace/child_host.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/bpftrace/dry_run.hpp"
#include "pkg/bpftrace/dump_probe.hpp"

namespace kestrix::bpftrace {
namespace {

// What a script writes to let bpftrace 0.24 and later leave out the probes it cannot attach.
constexpr std::string_view kMissingProbes = "missing_probes";

// How long bpftrace may take to tell its version.
constexpr std::chrono::seconds kVersionWait{5};

// The version of the bpftrace at `path`; none, after a warning, when it cannot be told: it is
// then driven as bpftrace 0.17 to 0.21 are.
std::optional<Version> DetectVersion(const std::string& path, std::vector<Note>& notes) {
  errors::Result<Version> version = AskVersion(path, kVersionWait);
  if (!version.ok()) {
    notes.push_back(
        {true, fmt::format("Cannot tell the bpftrace version ({}); driving it as bpftrace 0.17 "
                           "to 0.21",
                           version.error())});
    return std::nullopt;
  }
  notes.push_back({false, fmt::format("bpftrace version: {}", version.value().text)});
  return version.value();
}

// `served` without the maps that bpftrace would call undefined: those that only probes it
// leaves out write, on the versions that refuse to print them.
std::vector<std::string> Printable(const std::vector<std::string>& served,
                                   const std::vector<std::string>& undefined,
                                   const std::string& scriptName, std::vector<Note>& notes) {
  std::vector<std::string> printed;
  for (const std::string& name : served) {
    if (std::find(undefined.begin(), undefined.end(), name) == undefined.end()) {
      printed.push_back(name);
    } else {
      notes.push_back({true, fmt::format("Script {}: bpftrace left out every probe that writes "
                                         "@{}: the variable never has a value",
                                         scriptName, name)});
    }
  }
  return printed;
}

class Local final : public ChildHost {
 public:
  explicit Local(std::optional<sys::RunAs> runAs = std::nullopt) : runAs_(std::move(runAs)) {}

  errors::Result<Prepared> Prepare(const ScriptSource& source,
                                   const std::vector<std::string>& served,
                                   const PrepareOptions& options) override {
    return PrepareHere(source, served, options, ::getpid());
  }

  errors::Result<SpawnedChild> Spawn(uint64_t /*copyId*/, const sys::SpawnOptions& given) override {
    sys::SpawnOptions how = given;
    if (runAs_) how.runAs = runAs_;
    errors::Result<pid_t> pid = sys::Spawn(how);
    if (!pid.ok()) return pid.error();
    return SpawnedChild{
        .pid = pid.value(), .id = 0, .ended = sys::UniqueFd(sys::PidFd(pid.value()))};
  }

  errors::Error Signal(const SpawnedChild& child, int signo) override {
    if (::kill(child.pid, signo) != 0) return errors::Errorf("os: {}", sys::ErrnoText(errno));
    return {};
  }

  errors::Result<std::string> Reap(const SpawnedChild& child) override {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED) != 0) {
      if (errno != EINTR) return errors::Errorf("waitid: {}", sys::ErrnoText(errno));
    }
    return sys::EndText(info);
  }

 private:
  std::optional<sys::RunAs> runAs_;
};

}  // namespace

ChildHost& LocalChildHost() {
  static Local local;
  return local;
}

std::unique_ptr<ChildHost> NewLocalHost(std::optional<sys::RunAs> runAs) {
  return std::make_unique<Local>(std::move(runAs));
}

const std::vector<std::string>& BpftraceCapabilities() {
  // CAP_BPF and CAP_PERFMON load and attach the programs; bpftrace also asks for the two that
  // let it read tracefs and the kernel's BTF whatever their modes.
  static const std::vector<std::string> caps = {"bpf", "perfmon", "dac_read_search",
                                                "dac_override"};
  return caps;
}

errors::Result<Prepared> PrepareHere(const ScriptSource& source,
                                     const std::vector<std::string>& served,
                                     const PrepareOptions& options, pid_t probeFor) {
  Prepared ready;
  ready.version = DetectVersion(options.bpftracePath, ready.notes);
  // kestrix's own probe, where it can fire; where it cannot, the log says why once the way of
  // asking is chosen.
  const std::optional<std::string> noProbe = WhyNoDumpProbe();
  if (noProbe) {
    ready.notes.push_back(
        {false, fmt::format("Script {}: no probe of kestrix's: {}", options.scriptName, *noProbe)});
  }
  const std::optional<pid_t> asker = noProbe ? std::nullopt : std::optional<pid_t>(probeFor);
  errors::Result<std::unique_ptr<PreparedScript>> copy =
      PreparedScript::Write(source, served, ready.version, asker);
  if (!copy.ok()) return copy.error();
  // A script that lets bpftrace 0.24 and later leave out the probes it cannot attach may leave
  // a served map that nothing attached writes, which these versions refuse to print: such a map
  // is left out, so that the script starts and the map is simply absent.
  if (ready.version && !DumpsMapsOnSignal(*ready.version) &&
      source.text.find(kMissingProbes) != std::string::npos) {
    const std::vector<std::string> undefined =
        UndefinedMaps(options.bpftracePath, copy.value()->Path(), copy.value()->IncludeDir(),
                      options.attachTimeout);
    if (!undefined.empty()) {
      copy = PreparedScript::Write(source,
                                   Printable(served, undefined, options.scriptName, ready.notes),
                                   ready.version, asker);
      if (!copy.ok()) return copy.error();
    }
  }
  for (const std::string& name : copy.value()->Unwritten()) {
    ready.notes.push_back(
        {true, fmt::format("The script never writes @{}: the variable never has a value", name)});
  }
  ready.script = std::move(copy).value();
  return ready;
}

BpftraceCommand CommandFor(const std::string& bpftracePath, const std::string& scriptPath,
                           const std::string& includeDir) {
  BpftraceCommand command{.path = bpftracePath, .args = {bpftracePath, "-f", "json"}, .error = ""};
  if (bpftracePath.find('/') == std::string::npos) {
    if (std::optional<std::string> found = sys::LookPath(bpftracePath)) {
      command.path = *found;
    } else {
      command.error = fmt::format("exec: \"{}\": executable file not found in $PATH", bpftracePath);
    }
  }
  if (!includeDir.empty()) command.args.insert(command.args.end(), {"-I", includeDir});
  command.args.push_back(scriptPath);
  return command;
}

}  // namespace kestrix::bpftrace
