/*
 * Judges from kernel files whether bpftrace can work on this host, giving one finding per topic.
 * Check runs the topics in a fixed order: the tracefs place found first feeds the two probe
 * checks, and the process's own capabilities and user id are read once for the checks that depend
 * on them. Files are reached through Host, which puts a configurable root before each path, so the
 * same checks can run against a copied or made-up tree. A source that cannot be read becomes an
 * "unknown" warning, kept apart from a file that is simply absent, because absence often carries
 * meaning of its own.
 */
#include "pkg/hostcheck/hostcheck.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "pkg/hostcheck/capabilities.hpp"
#include "pkg/hostcheck/memlock.hpp"
#include "pkg/sys/fd.hpp"
#include "pkg/sys/read_file.hpp"

namespace kestrix::hostcheck {
namespace {

// Where bpftrace (through libbpf) looks for tracefs, in its order.
constexpr std::array<std::string_view, 2> kTracefsPlaces = {"/sys/kernel/tracing",
                                                            "/sys/kernel/debug/tracing"};
// Only quoted as advice in the tracefs findings; it is not run here.
constexpr std::string_view kMountTracefs = "mount -t tracefs tracefs /sys/kernel/tracing";

// The first bpftrace that checks capabilities rather than insisting on root.
constexpr int kCapabilitiesMinor = 25;
// From Linux 5.11 BPF maps and programs are charged to the memory cgroup, not RLIMIT_MEMLOCK.
constexpr int kMemcgMajor = 5;
// Compared together with the major number: 5.11 and 6.0 qualify, 5.10 does not.
constexpr int kMemcgMinor = 11;

// A file of the host: its text, or that it is not there, or why it could not be read.
struct HostFile {
  // Set whenever the read succeeded, so callers test this and not whether the text is empty.
  std::optional<std::string> text;
  bool absent = false;
  std::string error;  // when there is no text
};

// The host's file system under a root.
class Host {
 public:
  // Trailing slashes go because the paths added begin with one: "/" becomes "", giving
  // "/proc/...", and "/tmp/h/" gives "/tmp/h/proc/...".
  explicit Host(std::string root) : root_(std::move(root)) {
    while (!root_.empty() && root_.back() == '/') root_.pop_back();
  }

  std::string Path(std::string_view path) const { return root_ + std::string(path); }

  // Does not fail outward: callers look at `text` first, then at `absent` to tell a missing file
  // from an unreadable one, and pass `error` on for the latter.
  HostFile Read(std::string_view path) const {
    HostFile file;
    errors::Result<std::string> text = sys::ReadFile(Path(path));
    if (text.ok()) {
      file.text = std::move(text).value();
      return file;
    }
    file.error = text.error().message();
    // The order matters: Exists makes a fresh access call, and errno is looked at only when that
    // call has just failed. The errno of the read itself may have been overwritten by then. A file
    // that exists but may not be read leaves `absent` false.
    file.absent = !Exists(path) && errno == ENOENT;
    return file;
  }

  // Whether the file can be opened; `error` says why not, when it is there all the same.
  bool Opens(std::string_view path, bool& absent, std::string& error) const {
    const std::string full = Path(path);
    sys::UniqueFd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
    // On success neither out-parameter is touched, so callers give them starting values. The
    // descriptor closes on return; only the ability to open the file counts.
    if (fd) return true;
    // Saved before the message is built, since formatting may change errno.
    absent = errno == ENOENT;
    error = fmt::format("open {}: {}", full, std::strerror(errno));
    return false;
  }

 private:
  bool Exists(std::string_view path) const { return ::access(Path(path).c_str(), F_OK) == 0; }

  std::string root_;
};

// What the other findings read about this process.
struct Self {
  // Empty when unknown, which the checks treat differently from an empty set: unknown leads to
  // "may hold" or "perhaps" wording, a mask of 0 to a definite statement.
  std::optional<uint64_t> capabilities;  // the effective set
  std::optional<uint64_t> uid;           // the effective user id
  // Also filled when the file was read but has no usable CapEff line.
  std::string statusError;               // why /proc/self/status could not be read
};

// `blocking` is left false except for missing tracefs and for capabilities too few to load
// programs.
Finding Make(Status status, std::string name, std::string text, bool blocking = false) {
  return Finding{status, std::move(name), std::move(text), blocking};
}

// A warning that does not block: being unable to look is no proof that something is wrong.
Finding Unknown(std::string name, std::string_view why) {
  return Make(Status::kWarning, std::move(name), fmt::format("unknown: {}", why));
}

// Files under /proc and /sys usually end in a newline, which would spoil comparisons and number
// parsing. For "\t 42\n" the first kept index is 2 and the last 3, so two characters remain.
std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

std::optional<int64_t> ParseInt(std::string_view text) {
  text = Trim(text);
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole trimmed text must be a number, so "4 kB" is refused. A minus sign is accepted, which
  // perf_event_paranoid needs for -1.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// The places of /proc/self/mounts where tracefs is mounted, in its order.
std::vector<std::string> TracefsMounts(std::string_view mounts) {
  std::vector<std::string> places;
  while (!mounts.empty()) {
    const size_t newline = mounts.find('\n');
    std::string_view line = mounts.substr(0, newline);
    mounts.remove_prefix(newline == std::string_view::npos ? mounts.size() : newline + 1);
    // device, mount point, type, options, ...
    std::array<std::string_view, 3> fields;
    size_t n = 0;
    // Stops after the third field, so the mount options are never examined.
    while (n < fields.size() && !line.empty()) {
      const size_t space = line.find(' ');
      fields[n++] = line.substr(0, space);
      // Steps over the space as well; at the last field the line becomes empty, which ends the
      // loop.
      line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
    }
    // Tests the type and not the device, whose name can be chosen freely at mount time. "none
    // /sys/kernel/tracing tracefs rw 0 0" yields "/sys/kernel/tracing"; a line of fewer than three
    // fields is skipped. The place is copied into a string, so the result does not depend on the
    // text it came from.
    if (n == fields.size() && fields[2] == "tracefs") places.emplace_back(fields[1]);
  }
  return places;
}

std::string Join(const std::vector<std::string>& items, std::string_view between) {
  std::string joined;
  for (const std::string& item : items) {
    if (!joined.empty()) joined.append(between);
    joined.append(item);
  }
  return joined;
}

// The tracefs finding, and the place bpftrace uses (empty when none).
Finding CheckTracefs(const Host& host, std::string& used) {
  // This lists the mounts of the process's own mount namespace, so tracefs mounted only outside a
  // container does not show here.
  const HostFile mounts = host.Read("/proc/self/mounts");
  if (!mounts.text)
    return Unknown("tracefs", fmt::format("cannot read the mounts: {}", mounts.error));
  const std::vector<std::string> places = TracefsMounts(*mounts.text);
  std::vector<std::string> known;
  // Walking bpftrace's places on the outside keeps `known` in bpftrace's order of preference,
  // whatever the order of the mounts.
  for (std::string_view place : kTracefsPlaces) {
    for (const std::string& mounted : places) {
      if (mounted == place) {
        known.emplace_back(place);
        // A place mounted more than once is listed only once.
        break;
      }
    }
  }
  if (!known.empty()) {
    // The only path that sets `used`. When tracefs is mounted somewhere else only, it stays empty,
    // and the probe checks then go without their tracefs fallback.
    used = known.front();
    return Make(Status::kOk, "tracefs", fmt::format("mounted at {}", Join(known, " and ")));
  }
  // Told apart from no mount at all, so that the user learns why an existing mount does not help.
  if (!places.empty()) {
    return Make(Status::kProblem, "tracefs",
                fmt::format("mounted only at {}, where bpftrace does not look: bpftrace cannot "
                            "attach tracepoints; mount it with `{}`",
                            Join(places, " and "), kMountTracefs),
                /*blocking=*/true);
  }
  return Make(Status::kProblem, "tracefs",
              fmt::format("not mounted: bpftrace cannot attach tracepoints; mount it with `{}`",
                          kMountTracefs),
              /*blocking=*/true);
}

Finding CheckBtf(const Host& host) {
  bool absent = false;
  std::string error;
  if (host.Opens("/sys/kernel/btf/vmlinux", absent, error)) {
    return Make(Status::kOk, "BTF", "/sys/kernel/btf/vmlinux: bpftrace knows the kernel's types");
  }
  // Only a missing file means a kernel without BTF; a refused open, for example, says nothing
  // about the kernel.
  if (!absent) return Unknown("BTF", error);
  return Make(Status::kWarning, "BTF",
              "no /sys/kernel/btf/vmlinux (a kernel built without CONFIG_DEBUG_INFO_BTF): "
              "kfunc/fentry probes and the kernel's types need kernel headers instead");
}

// kprobes or uprobes (`kind`): the kernel's event source for them, or their file in tracefs.
Finding CheckProbes(const Host& host, const std::string& tracefs, std::string_view kind,
                    std::string_view what) {
  // Tries two signs in turn: the event source under /sys/bus, then the events file in tracefs. For
  // "kprobe" these are /sys/bus/event_source/devices/kprobe/type and, with tracefs at its usual
  // place, /sys/kernel/tracing/kprobe_events.
  const std::string name = fmt::format("{}s", kind);
  const std::string source = fmt::format("/sys/bus/event_source/devices/{}", kind);
  const HostFile type = host.Read(source + "/type");
  if (type.text) {
    return Make(Status::kOk, name, fmt::format("available (the {} event source)", kind));
  }
  // Only a missing event source leads on to the fallback; an unreadable one leaves the question
  // open.
  if (!type.absent) return Unknown(name, type.error);
  if (!tracefs.empty()) {
    // `tracefs` is the plain place without the root, which Read adds; a place that already had the
    // root in it would get it twice.
    const std::string events = fmt::format("{}/{}_events", tracefs, kind);
    const HostFile file = host.Read(events);
    // Being readable is enough; the registered events inside do not matter.
    if (file.text) return Make(Status::kOk, name, fmt::format("available ({})", events));
    if (!file.absent) return Unknown(name, file.error);
    return Make(Status::kProblem, name,
                fmt::format("not available: this kernel has neither {} nor {} (it is built "
                            "without them): {} probes cannot attach",
                            source, events, what));
  }
  // With no tracefs place to look in, the evidence is weaker, and the text says so.
  return Make(Status::kProblem, name,
              fmt::format("not available: this kernel has no {} (and tracefs, which would tell "
                          "otherwise, is not mounted): {} probes cannot attach",
                          source, what));
}

Finding CheckLockdown(const Host& host) {
  const HostFile file = host.Read("/sys/kernel/security/lockdown");
  if (!file.text) {
    // Absence is reported as no lockdown, while an unreadable file must not be, since a lockdown
    // could be in force.
    if (!file.absent) return Unknown("lockdown", file.error);
    return Make(Status::kOk, "lockdown",
                "none (no /sys/kernel/security/lockdown: the kernel has no lockdown, or "
                "securityfs is not mounted)");
  }
  // "[none] integrity confidentiality": the mode in force is in brackets.
  const std::string_view text = *file.text;
  const size_t open = text.find('[');
  // Searching from `open` skips any earlier closing bracket; when `open` is npos this finds
  // nothing as well. In "none [integrity] confidentiality" the brackets are at 5 and 15, so 9
  // characters from index 6 give "integrity".
  const size_t close = text.find(']', open);
  // Without a pair of brackets the mode is empty, matches none of the cases below and ends in the
  // unknown finding that quotes the file.
  const std::string_view mode = open == std::string_view::npos || close == std::string_view::npos
                                    ? std::string_view()
                                    : text.substr(open + 1, close - open - 1);
  if (mode == "none") return Make(Status::kOk, "lockdown", "none");
  if (mode == "integrity") {
    return Make(Status::kWarning, "lockdown",
                "integrity: the kernel refuses BPF writes to user memory (bpftrace's unsafe "
                "builtins) and writes to debugfs; tracing and reading kernel memory still work");
  }
  if (mode == "confidentiality") {
    return Make(Status::kProblem, "lockdown",
                "confidentiality: the kernel refuses kprobes, BPF reads of kernel memory "
                "(bpf_probe_read_kernel: kernel structures and strings), perf events' kernel data "
                "and tracefs: most bpftrace scripts cannot run; boot with lockdown=integrity or "
                "lockdown=none");
  }
  return Unknown("lockdown", fmt::format("/sys/kernel/security/lockdown says \"{}\"", Trim(text)));
}

// Takes both values from one read of the file, so they describe the same moment. They are parsed
// independently: the user id is kept even when the capability line is unusable.
Self ReadSelf(const Host& host) {
  Self self;
  const HostFile status = host.Read("/proc/self/status");
  if (!status.text) {
    self.statusError = status.error;
    return self;
  }
  self.capabilities = ParseEffectiveCapabilities(*status.text);
  self.uid = ParseEffectiveUid(*status.text);
  if (!self.capabilities) self.statusError = "no readable CapEff line in /proc/self/status";
  return self;
}

std::string UidText(const Self& self) {
  if (!self.uid) return "of an unknown user";
  if (*self.uid == 0) return "as root (uid 0)";
  return fmt::format("as uid {}", *self.uid);
}

Finding CheckCapabilities(const Self& self) {
  if (!self.capabilities) return Unknown("capabilities", self.statusError);
  const uint64_t caps = *self.capabilities;
  // What decides whether bpftrace runs, each said held or not; the rest only counted.
  std::vector<std::string> held;
  std::vector<std::string> missing;
  // This order is the order of the names in the message and has to agree with the fixed "none of"
  // text below.
  for (int cap : {kCapBpf, kCapPerfmon, kCapSysAdmin, kCapSysResource}) {
    (HasCapability(caps, cap) ? held : missing).push_back(CapabilityName(cap));
  }
  std::string seen = held.empty() ? "none of CAP_BPF, CAP_PERFMON, CAP_SYS_ADMIN, CAP_SYS_RESOURCE"
                                  : Join(held, ", ");
  // The "not" part appears only for a mixture. A process with just the first two reads "CAP_BPF,
  // CAP_PERFMON, not CAP_SYS_ADMIN, CAP_SYS_RESOURCE (2 capabilities in all, running as uid
  // 1000)".
  if (!held.empty() && !missing.empty()) seen += ", not " + Join(missing, ", ");
  seen += fmt::format(" ({} capabilities in all, running {})", CapabilityNames(caps).size(),
                      UidText(self));
  // CAP_SYS_ADMIN is enough alone, while CAP_BPF and CAP_PERFMON count only together.
  // CAP_SYS_RESOURCE is shown but has no say here; it matters to CheckMemlock.
  const bool loads = HasCapability(caps, kCapSysAdmin) ||
                     (HasCapability(caps, kCapBpf) && HasCapability(caps, kCapPerfmon));
  if (loads) {
    return Make(Status::kOk, "capabilities",
                seen + ": bpftrace can load BPF programs and attach them");
  }
  return Make(Status::kProblem, "capabilities",
              seen +
                  ": no capability to load BPF programs: bpftrace needs CAP_BPF with CAP_PERFMON, "
                  "or CAP_SYS_ADMIN; run kestrix as root or grant them",
              /*blocking=*/true);
}

// A sysctl of /proc/sys/kernel, which binds only processes without `capability` (or
// CAP_SYS_ADMIN); `meaning` says what a value does to those.
Finding CheckSysctl(const Host& host, const Self& self, std::string_view sysctl, int capability,
                    int64_t limitsFrom, std::string (*meaning)(int64_t)) {
  // `limitsFrom` is the lowest value that restricts anything. With 0 for perf_event_paranoid, -1
  // is fine and 0 already warns; with 1 for unprivileged_bpf_disabled, 0 is fine.
  const std::string name = fmt::format("kernel.{}", sysctl);
  const HostFile file = host.Read(fmt::format("/proc/sys/kernel/{}", sysctl));
  if (!file.text) return Unknown(name, file.error);
  const std::optional<int64_t> value = ParseInt(*file.text);
  if (!value) {
    return Unknown(name, fmt::format("/proc/sys/kernel/{} says \"{}\"", sysctl, Trim(*file.text)));
  }
  const std::string seen = fmt::format("{} ({})", *value, meaning(*value));
  const std::string capName = CapabilityName(capability);
  // Comes before the value is judged, since a holder is not bound however strict the setting. When
  // the capabilities are unknown the check falls through and the value decides.
  if (self.capabilities && (HasCapability(*self.capabilities, capability) ||
                            HasCapability(*self.capabilities, kCapSysAdmin))) {
    return Make(Status::kOk, name,
                fmt::format("{}; it binds only processes without {} or CAP_SYS_ADMIN, and "
                            "kestrix's bpftrace holds them",
                            seen, capName));
  }
  if (*value < limitsFrom) {
    return Make(Status::kOk, name, fmt::format("{}; kestrix's bpftrace is not held back", seen));
  }
  // Worded as "may hold neither" when the capabilities could not be read, so that the text claims
  // no more than is known.
  return Make(Status::kWarning, name,
              fmt::format("{}; kestrix's bpftrace {} neither {} nor CAP_SYS_ADMIN, so it binds it",
                          seen, self.capabilities ? "holds" : "may hold", capName));
}

// The levels add up: each text names what its value newly forbids on top of the lower ones. Values
// of 3 and above share the last text.
std::string ParanoidMeaning(int64_t value) {
  if (value <= -1) return "no limit on perf events";
  if (value == 0) return "unprivileged processes may not use raw tracepoints";
  if (value == 1) return "unprivileged processes may not watch a whole CPU";
  if (value == 2) return "unprivileged processes may not profile the kernel";
  return "unprivileged processes may open no perf events at all";
}

// The value 1 is singled out because the kernel does not let it be changed back while running,
// unlike 2.
std::string UnprivilegedBpfMeaning(int64_t value) {
  if (value == 0) return "unprivileged processes may load some BPF programs";
  if (value == 1) return "BPF is for privileged processes only, until the next boot";
  return "BPF is for privileged processes only";
}

Finding CheckBpftraceUser(const Self& self, const std::optional<BpftraceVersion>& version) {
  constexpr std::string_view kName = "bpftrace's user";
  if (!version) return Unknown(std::string(kName), "bpftrace's version is not known");
  // The minor number counts only under major 0: 0.24 needs root, while 0.25 and 1.0 do not.
  const bool needsRoot = version->major == 0 && version->minor < kCapabilitiesMinor;
  if (!needsRoot) {
    return Make(Status::kOk, std::string(kName),
                fmt::format("v{} checks capabilities, not the user (kestrix runs {})",
                            version->text, UidText(self)));
  }
  // The user id matters only from here on, for versions that insist on root; newer ones have
  // returned already.
  if (!self.uid) {
    return Unknown(std::string(kName),
                   fmt::format("v{} runs only as root, and kestrix's user is not known ({})",
                               version->text, self.statusError));
  }
  if (*self.uid == 0) {
    return Make(Status::kOk, std::string(kName),
                fmt::format("v{} runs only as root, and kestrix runs as root", version->text));
  }
  return Make(Status::kProblem, std::string(kName),
              fmt::format("v{} runs only as root (\"bpftrace currently only supports running as "
                          "the root user\"), and kestrix runs as uid {}: run kestrix as root, or "
                          "use bpftrace 0.25 or later, which needs only the capabilities",
                          version->text, *self.uid));
}

// A limit of /proc/self/limits: a number, or RLIM_INFINITY for "unlimited".
std::optional<rlim_t> ParseLimit(std::string_view text) {
  if (text == "unlimited") return RLIM_INFINITY;
  std::optional<int64_t> value = ParseInt(text);
  // A negative number must be refused before the cast: -1 would turn into the largest rlim_t,
  // which on Linux is RLIM_INFINITY.
  if (!value || *value < 0) return std::nullopt;
  return static_cast<rlim_t>(*value);
}

// The soft and hard limits of the "Max locked memory" line.
std::optional<std::pair<rlim_t, rlim_t>> ParseMemlock(std::string_view limits) {
  constexpr std::string_view kLine = "Max locked memory";
  const size_t at = limits.find(kLine);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view line = limits.substr(at + kLine.size());
  // Cut at the end of the line, so that a missing column is not filled from the next limit.
  line = line.substr(0, line.find('\n'));
  std::array<std::string_view, 2> fields;
  // Columns are padded with a varying number of blanks. "Max locked memory   65536   unlimited
  // bytes" gives "65536" and then "unlimited"; the unit is left unread.
  for (std::string_view& field : fields) {
    // With nothing but blanks left, the search returns npos and min removes the whole line; the
    // field is then empty and ParseLimit refuses it.
    line.remove_prefix(std::min(line.size(), line.find_first_not_of(' ')));
    field = line.substr(0, line.find(' '));
    line.remove_prefix(field.size());
  }
  std::optional<rlim_t> soft = ParseLimit(fields[0]);
  std::optional<rlim_t> hard = ParseLimit(fields[1]);
  if (!soft || !hard) return std::nullopt;
  return std::make_pair(*soft, *hard);
}

// Whether the kernel charges BPF memory to the memory cgroup; none when its release is unknown.
std::optional<bool> ChargesCgroup(const Host& host, std::string& release) {
  const HostFile file = host.Read("/proc/sys/kernel/osrelease");
  if (!file.text) return std::nullopt;
  // Stored in the caller's string before parsing, both to be quoted in the finding and to back the
  // views below.
  release = std::string(Trim(*file.text));
  const std::string_view text = release;
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::optional<int64_t> major = ParseInt(text.substr(0, dot));
  std::string_view rest = text.substr(dot + 1);
  // Takes the leading digits after the first dot: "5.15.0-91-generic" gives major 5 and minor 15,
  // so the result is true; "5.4.0" gives false.
  std::optional<int64_t> minor = ParseInt(rest.substr(0, rest.find_first_not_of("0123456789")));
  if (!major || !minor) return std::nullopt;
  // The minor number is compared only when the majors are equal, or 6.1 would count as older than
  // 5.11.
  return *major > kMemcgMajor || (*major == kMemcgMajor && *minor >= kMemcgMinor);
}

// Asks two things in turn: whether bpftrace can raise the limit, and if not, whether this kernel
// applies it to BPF memory at all. Only a no followed by a yes, or by an unknown release, ends in
// a warning.
Finding CheckMemlock(const Host& host, const Self& self) {
  constexpr std::string_view kName = "RLIMIT_MEMLOCK";
  const HostFile limits = host.Read("/proc/self/limits");
  if (!limits.text) return Unknown(std::string(kName), limits.error);
  const std::optional<std::pair<rlim_t, rlim_t>> limit = ParseMemlock(*limits.text);
  if (!limit) {
    return Unknown(std::string(kName),
                   "no readable \"Max locked memory\" line in /proc/self/limits");
  }
  const auto [soft, hard] = *limit;
  const std::string seen = soft == hard
                               ? LimitText(soft)
                               : fmt::format("{} (hard {})", LimitText(soft), LimitText(hard));
  // bpftrace asks for an unlimited one at every start, which takes CAP_SYS_RESOURCE unless the
  // hard limit is unlimited already.
  if (hard == RLIM_INFINITY ||
      (self.capabilities && HasCapability(*self.capabilities, kCapSysResource))) {
    return Make(Status::kOk, std::string(kName),
                fmt::format("{}; bpftrace can raise it to unlimited", seen));
  }
  // Shared by both outcomes below, because bpftrace prints its message in either case, even where
  // the limit does no harm.
  const std::string cannot = fmt::format(
      "{}, and {}: bpftrace cannot raise it and says \"couldn't set RLIMIT_MEMLOCK\" at each start",
      seen, self.capabilities ? "no CAP_SYS_RESOURCE" : "perhaps no CAP_SYS_RESOURCE");
  std::string release;
  const std::optional<bool> charged = ChargesCgroup(host, release);
  // Three states: true returns here, while false and unknown go on to the warning with different
  // wording.
  if (charged && *charged) {
    return Make(Status::kOk, std::string(kName),
                fmt::format("{}, which is harmless: kernel {} charges BPF memory to the memory "
                            "cgroup, not to this limit",
                            cannot, release));
  }
  // A value present at this point can only be false, so the kernel is known to charge this limit.
  const std::string kernel =
      charged ? fmt::format("kernel {} charges", release)
              : std::string("the kernel's release is unknown, and kernels before 5.11 charge");
  return Make(Status::kWarning, std::string(kName),
              fmt::format("{}; {} BPF maps and programs to this limit, so large maps may fail: "
                          "give kestrix LimitMEMLOCK=infinity or CAP_SYS_RESOURCE",
                          cannot, kernel));
}

}  // namespace

std::string Finding::Line() const { return name + ": " + text; }

std::vector<Finding> Check(const Options& options) {
  const Host host(options.root);
  std::vector<Finding> found;
  // Empty means no place that bpftrace uses; it must be filled before the probe checks below.
  std::string tracefs;
  found.push_back(CheckTracefs(host, tracefs));
  found.push_back(CheckBtf(host));
  found.push_back(CheckProbes(host, tracefs, "kprobe", "kprobe and kretprobe"));
  found.push_back(CheckProbes(host, tracefs, "uprobe", "uprobe and uretprobe"));
  found.push_back(CheckLockdown(host));
  // Read once and passed on, so the findings that follow cannot contradict each other about the
  // process.
  const Self self = ReadSelf(host);
  found.push_back(CheckCapabilities(self));
  found.push_back(CheckSysctl(host, self, "perf_event_paranoid", kCapPerfmon, 0, ParanoidMeaning));
  found.push_back(
      CheckSysctl(host, self, "unprivileged_bpf_disabled", kCapBpf, 1, UnprivilegedBpfMeaning));
  // The version comes from the caller; without one the finding is an unknown.
  found.push_back(CheckBpftraceUser(self, options.bpftrace));
  found.push_back(CheckMemlock(host, self));
  return found;
}

}  // namespace kestrix::hostcheck
