// The host check on made-up hosts: a tree of the files it reads, each case changing one of them
// (present, absent, garbled, or a folder where a file should be, which cannot be read) from a
// host where bpftrace runs; the decoding of capability masks; and the raising of this process's
// RLIMIT_MEMLOCK.
#include "pkg/hostcheck/hostcheck.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "pkg/hostcheck/capabilities.hpp"
#include "pkg/hostcheck/memlock.hpp"
#include "support/temp_dir.hpp"

namespace kestrix::hostcheck {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A file's content; none to leave it out; kFolder to put a folder in its place.
using Content = std::optional<std::string>;
// WriteTree compares this marker by value, so no case can give a file this exact text as its
// content. The folder it stands for can be opened but not read, which is how a case gets a "read"
// failure where an absent file gives an "open" one.
const std::string kFolder = "<folder>";

// Builds a /proc/self/status in which one uid fills the real, effective, saved and filesystem
// columns, so these cases do not tell which column is read. CapInh and CapBnd keep fixed masks
// that differ from most of the CapEff values passed in, so a parser that took the wrong line would
// show up. In this namespace the function hides the enum of the same name, which is why the enum
// is written hostcheck::Status throughout.
std::string Status(const std::string& uid, const std::string& capEff) {
  return "Name:\tkestrix\nUmask:\t0022\nState:\tR (running)\nUid:\t" + uid + "\t" + uid + "\t" +
         uid + "\t" + uid + "\nGid:\t0\t0\t0\t0\nCapInh:\t0000000000000000\nCapPrm:\t" + capEff +
         "\nCapEff:\t" + capEff + "\nCapBnd:\t000001ffffffffff\n";
}

// Builds /proc/self/limits with each value padded to a column of 21 characters: "unlimited" is
// followed by 12 spaces, "65536" by 16. Neither argument may be longer than 21 characters, since
// the unsigned subtraction that gives the padding would wrap round and the string constructor
// would throw.
std::string Limits(const std::string& soft, const std::string& hard) {
  // The rows before and after the locked memory one are unlimited, so reading the wrong row would
  // turn a small limit into an unlimited one and fail the RLIMIT_MEMLOCK cases.
  return "Limit                     Soft Limit           Hard Limit           Units     \n"
         "Max cpu time              unlimited            unlimited            seconds   \n"
         "Max locked memory         " +
         soft + std::string(21 - soft.size(), ' ') + hard + std::string(21 - hard.size(), ' ') +
         "bytes     \n"
         "Max address space         unlimited            unlimited            bytes     \n";
}

// A host where bpftrace runs: root with every capability, tracefs where bpftrace looks, BTF,
// kprobes and uprobes, no lockdown, Debian's sysctls, an unlimited RLIMIT_MEMLOCK.
std::map<std::string, Content> GoodHost() {
  // kprobes and uprobes each have two signs here, an event source and a tracefs events file, so a
  // case must take away both to make the probes unavailable. The first tracefs line has "nodev" as
  // its source, so the file system must be known by its type. There is no lockdown file: the good
  // host's "none" comes from its absence. The capability mask has 41 bits set, 0 to 40.
  return {
      {"/proc/self/mounts",
       "sysfs /sys sysfs rw,nosuid 0 0\nproc /proc proc rw 0 0\n"
       "nodev /sys/kernel/tracing tracefs rw,relatime 0 0\n"
       "tracefs /sys/kernel/debug/tracing tracefs rw,relatime 0 0\n"},
      {"/sys/kernel/btf/vmlinux", "\x9f\xeb\x01\x00"},
      {"/sys/bus/event_source/devices/kprobe/type", "6\n"},
      {"/sys/bus/event_source/devices/uprobe/type", "7\n"},
      {"/sys/kernel/tracing/kprobe_events", ""},
      {"/sys/kernel/tracing/uprobe_events", ""},
      {"/proc/self/status", Status("0", "000001ffffffffff")},
      {"/proc/sys/kernel/perf_event_paranoid", "2\n"},
      {"/proc/sys/kernel/unprivileged_bpf_disabled", "2\n"},
      {"/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n"},
      {"/proc/self/limits", Limits("unlimited", "unlimited")},
  };
}

// Lays the files out under the temporary folder, which then serves as the root that Check reads
// from. It only adds, so the folder must be fresh: a file left by an earlier call would stay even
// where the map now says it is absent.
void WriteTree(const TempDir& dir, const std::map<std::string, Content>& files) {
  for (const auto& [path, content] : files) {
    // The leading slash has to go, because joining a path with an absolute one discards the left
    // side: "/proc/self/status" would then name this machine's own file instead of one below the
    // temporary folder.
    const fs::path at = dir.path() / path.substr(1);
    // Nothing is created for an absent file, not even its parent folders.
    if (!content) continue;
    if (*content == kFolder) {
      // The path itself becomes the folder, so opening it finds something but reading it fails.
      fs::create_directories(at);
      continue;
    }
    // Several files share folders, such as /proc/sys/kernel; create_directories accepts those that
    // already exist, so the order of the map does not matter.
    fs::create_directories(at.parent_path());
    testing::WriteFile(at, *content);
  }
}

// Returns the first finding of that name, or null if there is none. The pointer leads into the
// caller's vector, so it holds only while that vector lives and is not changed.
const Finding* Find(const std::vector<Finding>& found, const std::string& name) {
  for (const Finding& f : found) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Turns a status into a word, so that a failed comparison prints "ok" or "problem" instead of a
// bare number.
const char* StatusName(hostcheck::Status status) {
  // With no default label, compilers that warn about unhandled enumerators can point here when a
  // new status is added.
  switch (status) {
    case hostcheck::Status::kOk:
      return "ok";
    case hostcheck::Status::kWarning:
      return "warning";
    case hostcheck::Status::kProblem:
      return "problem";
  }
  // Reached only by a value outside the three enumerators, and needed so that each path returns
  // something.
  return "?";
}

// The two versions stand on either side of the change the user cases below test: 0.24 and earlier
// run only as root, while 0.25 and later check capabilities instead. The string is what the
// findings print after "v"; the numbers are its major and minor parts.
const BpftraceVersion k017{0, 17, "0.17.0"};
const BpftraceVersion k025{0, 25, "0.25.0"};

TEST(Check, AGoodHostIsAllOkInAFixedOrder) {
  TempDir dir;
  WriteTree(dir, GoodHost());
  // Every file in GoodHost lies below this root, so the result does not depend on the machine that
  // runs the test.
  const std::vector<Finding> found = Check({.root = dir.path().string(), .bpftrace = k017});
  std::vector<std::string> names;
  for (const Finding& f : found) {
    names.push_back(f.name);
    EXPECT_EQ(f.status, hostcheck::Status::kOk) << f.Line();
    EXPECT_FALSE(f.blocking) << f.Line();
    // A finding is printed as one line, so text taken from a file, which usually ends in a
    // newline, must be trimmed before it gets into the finding.
    EXPECT_EQ(f.Line().find('\n'), std::string::npos) << f.Line();
  }
  // Compares the whole list at once, so a finding that is added, dropped or moved fails here. The
  // count of 10 in the next test has to change along with it.
  EXPECT_EQ(names, (std::vector<std::string>{"tracefs", "BTF", "kprobes", "uprobes", "lockdown",
                                             "capabilities", "kernel.perf_event_paranoid",
                                             "kernel.unprivileged_bpf_disabled", "bpftrace's user",
                                             "RLIMIT_MEMLOCK"}));
  // Both mount points are named, in the order of the mounts file.
  EXPECT_EQ(Find(found, "tracefs")->Line(),
            "tracefs: mounted at /sys/kernel/tracing and /sys/kernel/debug/tracing");
}

// Each row lays its changes over the good host, runs the whole check and looks closely at one
// finding. The others are only counted, since one change can affect several: taking tracefs away
// also removes the second way to detect kprobes.
TEST(Check, EachFindingOnWhatItReads) {
  // The masks are easiest to read by bit: CAP_SYS_ADMIN is 21, CAP_SYS_RESOURCE 24, CAP_PERFMON 38
  // and CAP_BPF 39. So 000001fffeffffff is the full mask without bit 24, which leaves 40
  // capabilities; 000000c000000000 is bits 38 and 39; 0000000000200000 is bit 21 alone. The
  // garbled mask has more hex digits than 64 bits can hold, so it must be reported as unknown, not
  // cut short.
  const struct {
    const char* name;
    // A path that the good host lacks, such as the lockdown file, is added; one that it has is
    // replaced, and std::nullopt takes it away. An empty map tests the good host as it is.
    std::map<std::string, Content> change;  // over the good host's files
    // None stands for a bpftrace whose version could not be told, which makes the finding on its
    // user a warning instead of a problem.
    std::optional<BpftraceVersion> version;
    const char* finding;
    // A source that cannot be read or understood gives a warning that starts with "unknown", never
    // a problem: in this table a problem needs evidence that something will not work.
    hostcheck::Status status;
    // Not implied by kProblem. In this table only a tracefs that is missing or out of bpftrace's
    // sight, and a lack of the capabilities to load BPF programs, are blocking; missing kprobes,
    // confidentiality lockdown and a non-root user with an older bpftrace are problems that do not
    // block.
    bool blocking;
    // Matched anywhere in the text, so a row can stop before the parts that vary, such as what
    // follows "open " or "read ".
    std::string text;  // a part of the finding's text
  } cases[] = {
      // tracefs
      {"tracefs at its older place only",
       {{"/proc/self/mounts", "tracefs /sys/kernel/debug/tracing tracefs rw 0 0\n"}},
       k017,
       "tracefs",
       hostcheck::Status::kOk,
       false,
       "mounted at /sys/kernel/debug/tracing"},
      {"no tracefs",
       {{"/proc/self/mounts", "proc /proc proc rw 0 0\n"}},
       k017,
       "tracefs",
       hostcheck::Status::kProblem,
       true,
       "not mounted: bpftrace cannot attach tracepoints; mount it with `mount -t tracefs tracefs "
       "/sys/kernel/tracing`"},
      {"tracefs where bpftrace does not look",
       {{"/proc/self/mounts", "tracefs /mnt/trace tracefs rw 0 0\n"}},
       k017,
       "tracefs",
       hostcheck::Status::kProblem,
       true,
       "mounted only at /mnt/trace, where bpftrace does not look"},
      {"mounts unreadable",
       {{"/proc/self/mounts", kFolder}},
       k017,
       "tracefs",
       hostcheck::Status::kWarning,
       false,
       "unknown: cannot read the mounts: read "},
      {"mounts absent",
       {{"/proc/self/mounts", std::nullopt}},
       k017,
       "tracefs",
       hostcheck::Status::kWarning,
       false,
       "unknown: cannot read the mounts: open "},
      // BTF
      {"no BTF",
       {{"/sys/kernel/btf/vmlinux", std::nullopt}},
       k017,
       "BTF",
       hostcheck::Status::kWarning,
       false,
       "no /sys/kernel/btf/vmlinux"},
      // kprobes and uprobes
      {"kprobes through tracefs only",
       {{"/sys/bus/event_source/devices/kprobe/type", std::nullopt}},
       k017,
       "kprobes",
       hostcheck::Status::kOk,
       false,
       "available (/sys/kernel/tracing/kprobe_events)"},
      {"a kernel without kprobes",
       {{"/sys/bus/event_source/devices/kprobe/type", std::nullopt},
        {"/sys/kernel/tracing/kprobe_events", std::nullopt}},
       k017,
       "kprobes",
       hostcheck::Status::kProblem,
       false,
       "not available: this kernel has neither /sys/bus/event_source/devices/kprobe nor "
       "/sys/kernel/tracing/kprobe_events (it is built without them): kprobe and kretprobe probes "
       "cannot attach"},
      {"no kprobe event source and no tracefs",
       {{"/sys/bus/event_source/devices/kprobe/type", std::nullopt},
        {"/proc/self/mounts", "proc /proc proc rw 0 0\n"}},
       k017,
       "kprobes",
       hostcheck::Status::kProblem,
       false,
       "tracefs, which would tell"},
      {"kprobe event source unreadable",
       {{"/sys/bus/event_source/devices/kprobe/type", kFolder}},
       k017,
       "kprobes",
       hostcheck::Status::kWarning,
       false,
       "unknown: read "},
      {"a kernel without uprobes",
       {{"/sys/bus/event_source/devices/uprobe/type", std::nullopt},
        {"/sys/kernel/tracing/uprobe_events", std::nullopt}},
       k017,
       "uprobes",
       hostcheck::Status::kProblem,
       false,
       "uprobe and uretprobe probes"},
      // lockdown
      {"lockdown none",
       {{"/sys/kernel/security/lockdown", "[none] integrity confidentiality\n"}},
       k017,
       "lockdown",
       hostcheck::Status::kOk,
       false,
       "none"},
      {"lockdown integrity",
       {{"/sys/kernel/security/lockdown", "none [integrity] confidentiality\n"}},
       k017,
       "lockdown",
       hostcheck::Status::kWarning,
       false,
       "integrity: the kernel refuses BPF writes to user memory"},
      {"lockdown confidentiality",
       {{"/sys/kernel/security/lockdown", "none integrity [confidentiality]\n"}},
       k017,
       "lockdown",
       hostcheck::Status::kProblem,
       false,
       "confidentiality: the kernel refuses kprobes, BPF reads of kernel memory"},
      {"lockdown garbled",
       {{"/sys/kernel/security/lockdown", "none integrity\n"}},
       k017,
       "lockdown",
       hostcheck::Status::kWarning,
       false,
       "unknown: /sys/kernel/security/lockdown says \"none integrity\""},
      {"no lockdown file",
       {},
       k017,
       "lockdown",
       hostcheck::Status::kOk,
       false,
       "none (no /sys/kernel/security/lockdown"},
      // capabilities
      {"root without CAP_SYS_RESOURCE",
       {{"/proc/self/status", Status("0", "000001fffeffffff")}},
       k017,
       "capabilities",
       hostcheck::Status::kOk,
       false,
       "CAP_BPF, CAP_PERFMON, CAP_SYS_ADMIN, not CAP_SYS_RESOURCE (40 capabilities in all, "
       "running as root (uid 0)): bpftrace can load BPF programs"},
      {"CAP_BPF and CAP_PERFMON only",
       {{"/proc/self/status", Status("998", "000000c000000000")}},
       k025,
       "capabilities",
       hostcheck::Status::kOk,
       false,
       "CAP_BPF, CAP_PERFMON, not CAP_SYS_ADMIN, CAP_SYS_RESOURCE"},
      {"CAP_SYS_ADMIN only (a kernel before CAP_BPF)",
       {{"/proc/self/status", Status("0", "0000000000200000")}},
       k017,
       "capabilities",
       hostcheck::Status::kOk,
       false,
       "CAP_SYS_ADMIN, not CAP_BPF, CAP_PERFMON"},
      {"CAP_BPF without CAP_PERFMON",
       {{"/proc/self/status", Status("998", "0000008000000000")}},
       k025,
       "capabilities",
       hostcheck::Status::kProblem,
       true,
       "no capability to load BPF programs"},
      {"no capabilities",
       {{"/proc/self/status", Status("1000", "0000000000000000")}},
       k025,
       "capabilities",
       hostcheck::Status::kProblem,
       true,
       "none of CAP_BPF, CAP_PERFMON, CAP_SYS_ADMIN, CAP_SYS_RESOURCE (0 capabilities in all, "
       "running as uid 1000): no capability to load BPF programs"},
      {"garbled CapEff",
       {{"/proc/self/status", Status("0", "fffffffffffffffff")}},
       k017,
       "capabilities",
       hostcheck::Status::kWarning,
       false,
       "unknown: no readable CapEff line"},
      // kernel.perf_event_paranoid
      {"paranoid 3, with CAP_PERFMON",
       {{"/proc/sys/kernel/perf_event_paranoid", "3\n"}},
       k017,
       "kernel.perf_event_paranoid",
       hostcheck::Status::kOk,
       false,
       "3 (unprivileged processes may open no perf events at all); it binds only processes "
       "without CAP_PERFMON or CAP_SYS_ADMIN, and kestrix's bpftrace holds them"},
      {"paranoid 2, without CAP_PERFMON",
       {{"/proc/self/status", Status("1000", "0000008000000000")}},
       k025,
       "kernel.perf_event_paranoid",
       hostcheck::Status::kWarning,
       false,
       "2 (unprivileged processes may not profile the kernel); kestrix's bpftrace holds neither "
       "CAP_PERFMON nor CAP_SYS_ADMIN, so it binds it"},
      {"paranoid -1, without CAP_PERFMON",
       {{"/proc/sys/kernel/perf_event_paranoid", "-1\n"},
        {"/proc/self/status", Status("1000", "0")}},
       k025,
       "kernel.perf_event_paranoid",
       hostcheck::Status::kOk,
       false,
       "-1 (no limit on perf events); kestrix's bpftrace is not held back"},
      {"paranoid garbled",
       {{"/proc/sys/kernel/perf_event_paranoid", "high\n"}},
       k017,
       "kernel.perf_event_paranoid",
       hostcheck::Status::kWarning,
       false,
       "unknown: /proc/sys/kernel/perf_event_paranoid says \"high\""},
      {"paranoid absent",
       {{"/proc/sys/kernel/perf_event_paranoid", std::nullopt}},
       k017,
       "kernel.perf_event_paranoid",
       hostcheck::Status::kWarning,
       false,
       "unknown: open "},
      // kernel.unprivileged_bpf_disabled
      {"unprivileged BPF off until boot, without CAP_BPF",
       {{"/proc/sys/kernel/unprivileged_bpf_disabled", "1\n"},
        {"/proc/self/status", Status("1000", "0000004000000000")}},
       k025,
       "kernel.unprivileged_bpf_disabled",
       hostcheck::Status::kWarning,
       false,
       "1 (BPF is for privileged processes only, until the next boot); kestrix's bpftrace holds "
       "neither CAP_BPF nor CAP_SYS_ADMIN"},
      {"unprivileged BPF allowed",
       {{"/proc/sys/kernel/unprivileged_bpf_disabled", "0\n"}},
       k017,
       "kernel.unprivileged_bpf_disabled",
       hostcheck::Status::kOk,
       false,
       "0 (unprivileged processes may load some BPF programs)"},
      // bpftrace's user
      {"0.17 as root",
       {},
       k017,
       "bpftrace's user",
       hostcheck::Status::kOk,
       false,
       "v0.17.0 runs only as root, and kestrix runs as root"},
      {"0.24 as another user",
       {{"/proc/self/status", Status("998", "000000c000200000")}},
       BpftraceVersion{0, 24, "0.24.1"},
       "bpftrace's user",
       hostcheck::Status::kProblem,
       false,
       "v0.24.1 runs only as root (\"bpftrace currently only supports running as the root "
       "user\"), and kestrix runs as uid 998"},
      {"0.25 as another user",
       {{"/proc/self/status", Status("998", "000000c000200000")}},
       k025,
       "bpftrace's user",
       hostcheck::Status::kOk,
       false,
       "v0.25.0 checks capabilities, not the user (kestrix runs as uid 998)"},
      {"1.0 as another user",
       {{"/proc/self/status", Status("998", "000000c000200000")}},
       BpftraceVersion{1, 0, "1.0.0"},
       "bpftrace's user",
       hostcheck::Status::kOk,
       false,
       "v1.0.0 checks capabilities"},
      {"version unknown",
       {},
       std::nullopt,
       "bpftrace's user",
       hostcheck::Status::kWarning,
       false,
       "unknown: bpftrace's version is not known"},
      // RLIMIT_MEMLOCK
      {"a limit bpftrace can raise (CAP_SYS_RESOURCE)",
       {{"/proc/self/limits", Limits("8388608", "8388608")}},
       k017,
       "RLIMIT_MEMLOCK",
       hostcheck::Status::kOk,
       false,
       "8 MiB; bpftrace can raise it to unlimited"},
      {"a limit bpftrace cannot raise, on 5.11 and later",
       {{"/proc/self/limits", Limits("65536", "8388608")},
        {"/proc/self/status", Status("0", "000001fffeffffff")},
        {"/proc/sys/kernel/osrelease", "5.11.0\n"}},
       k017,
       "RLIMIT_MEMLOCK",
       hostcheck::Status::kOk,
       false,
       "64 KiB (hard 8 MiB), and no CAP_SYS_RESOURCE: bpftrace cannot raise it and says "
       "\"couldn't set RLIMIT_MEMLOCK\" at each start, which is harmless: kernel 5.11.0 charges "
       "BPF memory to the memory cgroup"},
      {"a limit bpftrace cannot raise, before 5.11",
       {{"/proc/self/limits", Limits("65536", "65536")},
        {"/proc/self/status", Status("0", "000001fffeffffff")},
        {"/proc/sys/kernel/osrelease", "5.10.0-28-amd64\n"}},
       k017,
       "RLIMIT_MEMLOCK",
       hostcheck::Status::kWarning,
       false,
       "kernel 5.10.0-28-amd64 charges BPF maps and programs to this limit, so large maps may "
       "fail: give kestrix LimitMEMLOCK=infinity or CAP_SYS_RESOURCE"},
      {"a limit bpftrace cannot raise, kernel unknown",
       {{"/proc/self/limits", Limits("65536", "65536")},
        {"/proc/self/status", Status("0", "000001fffeffffff")},
        {"/proc/sys/kernel/osrelease", std::nullopt}},
       k017,
       "RLIMIT_MEMLOCK",
       hostcheck::Status::kWarning,
       false,
       "the kernel's release is unknown, and kernels before 5.11 charge"},
      {"an unlimited hard limit without CAP_SYS_RESOURCE",
       {{"/proc/self/limits", Limits("65536", "unlimited")},
        {"/proc/self/status", Status("0", "000001fffeffffff")}},
       k017,
       "RLIMIT_MEMLOCK",
       hostcheck::Status::kOk,
       false,
       "64 KiB (hard unlimited); bpftrace can raise it to unlimited"},
      {"limits garbled",
       {{"/proc/self/limits", Limits("lots", "unlimited")}},
       k017,
       "RLIMIT_MEMLOCK",
       hostcheck::Status::kWarning,
       false,
       "unknown: no readable \"Max locked memory\" line"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that no change carries over into the next one.
    std::map<std::string, Content> files = GoodHost();
    // Assignment through operator[] both replaces and adds; insert would keep the good host's
    // content wherever the path is already there.
    for (const auto& [path, content] : c.change) files[path] = content;
    // A new folder for each case too, because WriteTree does not delete what an earlier case
    // wrote.
    TempDir dir;
    WriteTree(dir, files);
    const std::vector<Finding> found = Check({.root = dir.path().string(), .bpftrace = c.version});
    // The count holds even where a source is absent or garbled: the finding is then reported as
    // unknown, not left out.
    ASSERT_EQ(found.size(), 10u) << c.name;
    const Finding* f = Find(found, c.finding);
    // Fatal, since the checks after it dereference the pointer.
    ASSERT_NE(f, nullptr) << c.name;
    // One side is made a std::string so that the words are compared; with two C strings, EXPECT_EQ
    // would compare their addresses.
    EXPECT_EQ(StatusName(f->status), std::string(StatusName(c.status)))
        << c.name << ": " << f->Line();
    EXPECT_EQ(f->blocking, c.blocking) << c.name << ": " << f->Line();
    EXPECT_NE(f->text.find(c.text), std::string::npos)
        << c.name << "\n  got:  " << f->text << "\n  want: " << c.text;
    EXPECT_EQ(f->Line().find('\n'), std::string::npos) << c.name << ": " << f->Line();
  }
}

TEST(Capabilities, ParsedAndNamed) {
  // None means that the line is missing or malformed, which differs from a mask of 0 or a uid of
  // 0: the second row is a readable mask with no bits set. In the third row "0000zz" must be
  // refused whole, not read as 0 up to the first bad digit, and a Uid line with a single column
  // has no effective uid, which is the second.
  const struct {
    std::string status;
    std::optional<uint64_t> capEff;
    std::optional<uint64_t> uid;
  } parsed[] = {
      {Status("0", "000001fffeffffff"), 0x1fffeffffffu, 0u},
      {Status("998", "0000000000000000"), 0u, 998u},
      {"Name:\tx\nCapEff:\t0000zz\nUid:\t5\n", std::nullopt, std::nullopt},
      {"Name:\tx\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : parsed) {
    EXPECT_EQ(ParseEffectiveCapabilities(c.status), c.capEff) << c.status;
    EXPECT_EQ(ParseEffectiveUid(c.status), c.uid) << c.status;
  }

  // As `capsh --decode=000001fffeffffff` names them (in capitals): all but CAP_SYS_RESOURCE.
  const std::vector<std::string> all = CapabilityNames(0x1fffeffffffu);
  // 41 capabilities less one. Fatal, because the fixed indexes below need that many entries.
  ASSERT_EQ(all.size(), 40u);
  EXPECT_EQ(all.front(), "CAP_CHOWN");
  // Up to index 23 a name's index equals its bit number. Bit 24 is the one left out, so index 24
  // holds bit 25, CAP_SYS_TIME, and the last index, 39, holds bit 40.
  EXPECT_EQ(all[20], "CAP_SYS_PACCT");
  EXPECT_EQ(all[21], "CAP_SYS_ADMIN");
  EXPECT_EQ(all[23], "CAP_SYS_NICE");
  EXPECT_EQ(all[24], "CAP_SYS_TIME");
  EXPECT_EQ(all.back(), "CAP_CHECKPOINT_RESTORE");
  // Names come in ascending bit order: 0xc000200000 has bits 21, 38 and 39, hence CAP_SYS_ADMIN,
  // CAP_PERFMON, CAP_BPF. The last row sets bit 41 and bit 0, as the shift binds tighter than the
  // "or"; a bit beyond the known names is still listed, by its number. The 64-bit operand is
  // needed because an int cannot be shifted by 41.
  const struct {
    uint64_t mask;
    std::vector<std::string> names;
  } named[] = {
      {0, {}},
      {uint64_t{1} << kCapSysResource, {"CAP_SYS_RESOURCE"}},
      {0xc000200000u, {"CAP_SYS_ADMIN", "CAP_PERFMON", "CAP_BPF"}},
      {uint64_t{1} << 41 | 1, {"CAP_CHOWN", "CAP_41"}},
  };
  for (const auto& c : named) EXPECT_EQ(CapabilityNames(c.mask), c.names) << c.mask;
}

// A value is shown in the largest unit that divides it evenly: 65536 is 64 KiB, while 1000 is no
// multiple of 1024 and stays in bytes. Zero, which every unit divides, is shown in bytes as well.
TEST(Memlock, LimitsAsAPersonReadsThem) {
  const struct {
    rlim_t limit;
    const char* text;
  } cases[] = {{RLIM_INFINITY, "unlimited"}, {8 << 20, "8 MiB"},   {65536, "64 KiB"},
               {uint64_t{2} << 30, "2 GiB"}, {1000, "1000 bytes"}, {0, "0 bytes"}};
  for (const auto& c : cases) EXPECT_EQ(LimitText(c.limit), c.text);
}

// This process's own limit, lowered below its hard limit first: raised to unlimited where the
// process may (CAP_SYS_RESOURCE), else up to the hard limit.
TEST(Memlock, RaisesTheSoftLimit) {
  struct rlimit start {};
  ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &start), 0);
  // With a finite hard limit of at least 2, half of it is strictly below it, so there is something
  // to raise: a hard limit of 8 MiB gives a soft one of 4 MiB. In other cases the limits stay as
  // they were found.
  if (start.rlim_max != RLIM_INFINITY && start.rlim_max >= 2) {
    // The hard limit is passed on unchanged, because a process without CAP_SYS_RESOURCE could not
    // raise it again once lowered. Lowering the soft limit needs no privilege.
    const struct rlimit lower = {start.rlim_max / 2, start.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_MEMLOCK, &lower), 0);
  }
  const MemlockRaise raised = RaiseMemlockLimit();
  struct rlimit now {};
  ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &now), 0);
  EXPECT_FALSE(raised.error) << raised.Text();
  // The report is checked against what the kernel now says, so a raise that was claimed but did
  // not take effect fails here.
  EXPECT_EQ(raised.after, now.rlim_cur) << raised.Text();
  EXPECT_EQ(raised.hard, now.rlim_max) << raised.Text();
  // Holds whichever way the raise went: to unlimited both limits are the same, and otherwise the
  // soft one has reached the hard one.
  EXPECT_EQ(now.rlim_cur, now.rlim_max) << raised.Text();
  // The outcome depends on the privileges and limits the test runs with, so each possible one is
  // checked on its own terms.
  switch (raised.outcome) {
    case MemlockRaise::Outcome::kUnlimited:
    case MemlockRaise::Outcome::kAlreadyUnlimited:
      EXPECT_EQ(now.rlim_cur, RLIM_INFINITY);
      break;
    case MemlockRaise::Outcome::kToHardLimit:
      // The value before the raise is the halved one set above, not the soft limit the process
      // started with. With a hard limit of 8 MiB the text reads "raised RLIMIT_MEMLOCK from 4 MiB
      // to 8 MiB, its hard limit".
      EXPECT_EQ(raised.before, start.rlim_max / 2);
      EXPECT_EQ(raised.Text(), "raised RLIMIT_MEMLOCK from " + LimitText(start.rlim_max / 2) +
                                   " to " + LimitText(start.rlim_max) + ", its hard limit");
      break;
    case MemlockRaise::Outcome::kUnchanged:
      ADD_FAILURE() << "a soft limit below the hard one was left: " << raised.Text();
      break;
  }
  // Raised once, there is nothing left to do without CAP_SYS_RESOURCE.
  const MemlockRaise again = RaiseMemlockLimit();
  // Only the resulting limit is compared, not the outcome, which may differ between a process
  // already at unlimited and one held at its hard limit.
  EXPECT_EQ(again.after, now.rlim_cur) << again.Text();
}

}  // namespace
}  // namespace kestrix::hostcheck
