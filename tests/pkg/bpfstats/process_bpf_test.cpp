// Reading what a real bpftrace holds: the programs of its tracepoint and its interval, labelled;
// the runs of the tracepoint's program growing with reads this test makes; the entries of its
// keyed map growing with the keys, against bpftrace's default size. And the two ends: a process
// that holds no BPF object, a process that does not exist.
#include "pkg/bpfstats/process_bpf.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/bpfstats/stats_enabler.hpp"
#include "pkg/sys/fd.hpp"
#include "pkg/sys/read_file.hpp"
#include "pkg/sys/spawn.hpp"

namespace kestrix::bpfstats {
namespace {

constexpr const char* kBpftrace = "/usr/bin/bpftrace";
// Counts, by their size, the reads this test makes of its /dev/zero descriptor; the interval's
// probe is there to be found.
constexpr const char* kScript =
    "tracepoint:syscalls:sys_enter_read /pid == {} && args->fd == {}/ "
    "{{ @reads[args->count] = count(); }}\n"
    "interval:ms:100 {{ @ticks = count(); }}\n";
constexpr const char* kReadsMap = "AT_reads";
constexpr const char* kTicksMap = "AT_ticks";
constexpr const char* kReadProbe = "tracepoint:sys_enter_read";
// bpftrace's size of a map when the script and BPFTRACE_MAP_KEYS_MAX do not say.
constexpr uint64_t kBpftraceMapKeys = 4096;
// The size of the reads that wait for the probe to be attached and of the load; the sizes of the
// reads that make keys are 1 to kKeys, never that one.
constexpr size_t kSentinelBytes = 4093;
constexpr uint64_t kKeys = 50;
constexpr int kLoadReads = 2000;
// Ends the wait for a bpftrace that never attaches; measures nothing.
constexpr auto kAttachDeadline = std::chrono::seconds(30);
constexpr auto kAttachPoll = std::chrono::milliseconds(20);

const MapStats* FindMap(const ProcessBpf& bpf, const std::string& name) {
  for (const MapStats& map : bpf.maps) {
    if (map.name == name) return &map;
  }
  return nullptr;
}

const ProgramStats* FindProgram(const ProcessBpf& bpf, const std::string& probe) {
  for (const ProgramStats& program : bpf.programs) {
    if (program.probe == probe) return &program;
  }
  return nullptr;
}

// A bpftrace that counts this process's reads of /dev/zero, started and attached for each test.
class TracedReads : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "reading BPF objects takes root";
    if (::access(kBpftrace, X_OK) != 0) GTEST_SKIP() << "no bpftrace at " << kBpftrace;
    errors::Result<std::unique_ptr<StatsEnabler>> stats = StatsEnabler::Enable();
    ASSERT_TRUE(stats.ok()) << stats.error().message();
    stats_ = std::move(stats.value());
    zero_.reset(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
    sys::UniqueFd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(zero_ && sink);
    errors::Result<pid_t> pid =
        sys::Spawn({.path = kBpftrace,
                    .args = {"bpftrace", "-e", fmt::format(kScript, ::getpid(), zero_.get())},
                    .stdoutFd = sink.get()});
    ASSERT_TRUE(pid.ok()) << pid.error().message();
    pid_ = pid.value();
    if (std::string why = WaitAttached(); !why.empty()) GTEST_SKIP() << why;
  }

  void TearDown() override {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  void Read(size_t bytes) {
    buf_.resize(bytes);
    ASSERT_EQ(::read(zero_.get(), buf_.data(), bytes), static_cast<ssize_t>(bytes));
  }

  ProcessBpf ReadBpftrace(const ReadOptions& options = {}) {
    errors::Result<ProcessBpf> bpf = ReadProcess(pid_, options);
    EXPECT_TRUE(bpf.ok()) << bpf.error().message();
    return bpf.ok() ? std::move(bpf.value()) : ProcessBpf{};
  }

  pid_t pid_ = -1;

 private:
  // Reads until bpftrace has counted a read: its probe is attached then. Empty, or why bpftrace
  // cannot be used here.
  std::string WaitAttached() {
    auto deadline = std::chrono::steady_clock::now() + kAttachDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      Read(kSentinelBytes);
      errors::Result<ProcessBpf> bpf = ReadProcess(pid_);
      if (!bpf.ok()) return bpf.error().message();
      const MapStats* reads = FindMap(bpf.value(), kReadsMap);
      if (reads != nullptr && reads->entries > 0) return {};
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return "bpftrace ended before attaching: it cannot attach a tracepoint here";
      }
      std::this_thread::sleep_for(kAttachPoll);
    }
    return "bpftrace did not attach its tracepoint in time";
  }

  std::unique_ptr<StatsEnabler> stats_;
  sys::UniqueFd zero_;
  std::vector<char> buf_;
};

TEST_F(TracedReads, FindsTheProgramsOfTheTracepointAndTheInterval) {
  const struct {
    const char* probe;
    const char* type;
    const char* name;
  } want[] = {
      {kReadProbe, "tracepoint", "sys_enter_read"},
      // bpftrace names it after the interval's count: nothing names it better.
      {"perf_event:100", "perf_event", "100"},
  };
  ProcessBpf bpf = ReadBpftrace();
  ASSERT_EQ(bpf.programs.size(), std::size(want));
  for (const auto& w : want) {
    const ProgramStats* program = FindProgram(bpf, w.probe);
    ASSERT_NE(program, nullptr) << w.probe;
    EXPECT_EQ(program->type, w.type) << w.probe;
    EXPECT_EQ(program->name, w.name) << w.probe;
  }
}

TEST_F(TracedReads, RunsGrowWithTheLoad) {
  ProcessBpf before = ReadBpftrace();
  ASSERT_NE(FindProgram(before, kReadProbe), nullptr);
  for (int i = 0; i < kLoadReads; ++i) Read(kSentinelBytes);
  ProcessBpf after = ReadBpftrace();
  const ProgramStats* was = FindProgram(before, kReadProbe);
  const ProgramStats* is = FindProgram(after, kReadProbe);
  ASSERT_NE(is, nullptr);
  // Every read of the machine runs the program, not only this test's.
  EXPECT_GE(is->runs - was->runs, static_cast<uint64_t>(kLoadReads));
  EXPECT_GT(is->runNanos, was->runNanos);
}

TEST_F(TracedReads, MapEntriesGrowWithTheKeys) {
  ProcessBpf before = ReadBpftrace();
  ASSERT_NE(FindMap(before, kReadsMap), nullptr);
  EXPECT_EQ(FindMap(before, kReadsMap)->entries, 1u);  // the reads that waited for the probe
  for (size_t bytes = 1; bytes <= kKeys; ++bytes) Read(bytes);

  const struct {
    const char* what;
    const char* map;
    uint64_t bound;
    const char* type;
    uint64_t entries, maxEntries;
    EntryCount kind;
  } cases[] = {
      {"a key per size", kReadsMap, kDefaultMaxKeysPerMap, "percpu_hash", kKeys + 1,
       kBpftraceMapKeys, EntryCount::kCounted},
      {"the walk stopped at its bound", kReadsMap, kKeys / 2, "percpu_hash", kKeys / 2,
       kBpftraceMapKeys, EntryCount::kAtLeast},
      {"a scalar count, an array of one", kTicksMap, kDefaultMaxKeysPerMap, "percpu_array", 1, 1,
       EntryCount::kFixed},
  };
  for (const auto& c : cases) {
    ProcessBpf after = ReadBpftrace({.maxKeysPerMap = c.bound});
    const MapStats* map = FindMap(after, c.map);
    ASSERT_NE(map, nullptr) << c.what;
    EXPECT_EQ(map->type, c.type) << c.what;
    EXPECT_EQ(map->entries, c.entries) << c.what;
    EXPECT_EQ(map->maxEntries, c.maxEntries) << c.what;
    EXPECT_EQ(map->entriesKind, c.kind) << c.what;
  }
}

TEST(ReadProcess, AProcessWithoutBpfObjectsHasNone) {
  // Where it may, this process holds a BPF descriptor of another kind, which names no object.
  errors::Result<std::unique_ptr<StatsEnabler>> stats = StatsEnabler::Enable();
  errors::Result<ProcessBpf> bpf = ReadProcess(::getpid());
  ASSERT_TRUE(bpf.ok()) << bpf.error().message();
  EXPECT_TRUE(bpf.value().programs.empty());
  EXPECT_TRUE(bpf.value().maps.empty());
}

TEST(ReadProcess, FailsForAProcessThatDoesNotExist) {
  errors::Result<std::string> pidMax = sys::ReadFile("/proc/sys/kernel/pid_max");
  ASSERT_TRUE(pidMax.ok()) << pidMax.error().message();
  // No process has an id above the largest the kernel gives.
  pid_t missing = std::stoi(pidMax.value()) + 1;
  errors::Result<ProcessBpf> bpf = ReadProcess(missing);
  ASSERT_FALSE(bpf.ok());
  EXPECT_EQ(bpf.error().message(),
            fmt::format("process {0}: open /proc/{0}/fd: No such file or directory", missing));
}

}  // namespace
}  // namespace kestrix::bpfstats
