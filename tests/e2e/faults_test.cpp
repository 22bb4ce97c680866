// Faults against the running program: a bpftrace that is killed in the middle of a scrape, one
// that prints garbage, cut and over-long lines between good answers, and a log file whose
// directory disappears, turns unwritable or fills up while rotation is due.
//
// Each scrape of the log cases makes exactly one log entry (bpftrace's printf line, at info),
// so every entry can be followed: it is either in the log file right after its scrape, or its
// loss is reported on standard error by then; never both, never neither.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <thread>

#include "e2e/harness.hpp"

namespace kestrix::e2e {
namespace {

constexpr const char* kProbeReport = R"({"type": "attached_probes", "data": {"probes": 1}})";
constexpr const char* kLogLost = "Failed to write to log, ";

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    WriteFile(dir_ / "script.bt", "// stands in for a script\n");
  }

  void WriteConfig(const fs::path& logPath, const std::string& logExtra = "") {
    WriteFile(dir_ / "kestrix.yaml",
              "address: 127.0.0.1\n"
              "port: " +
                  std::to_string(port_) +
                  "\n"
                  "log:\n"
                  "  level: info\n"
                  "  log_path: " +
                  logPath.string() + "\n" + logExtra);
  }

  // A stand-in bpftrace: a shell script with the given body, which knows its pid file.
  std::string ShellBpftrace(const std::string& body) {
    return WriteShellBpftrace(dir_ / "bpftrace.sh",
                              "echo $$ > " + (dir_ / "bpftrace.pid") + "\n" + body)
        .string();
  }

  // kestrix on `bpftrace` with the variable definitions `defs`, run by `wrapper` when there is
  // one (StartKestrix).
  void Start(const std::string& bpftrace, const std::string& scriptPath, const std::string& defs,
             const std::vector<std::string>& wrapper = {}) {
    kestrix_ = StartKestrix({"-c", dir_ / "kestrix.yaml", "--bpftrace.path=" + bpftrace,
                             "--script.path=" + scriptPath, "--var.defs=" + defs},
                            dir_.path(), wrapper);
    ASSERT_TRUE(WaitForHttp(port_, "/healthz", 30s)) << kestrix_->Stderr();
  }

  std::string Scrape() {
    std::optional<HttpReply> res = HttpRequest(port_, "GET", "/metrics", {}, 20s);
    if (!res) return "(no answer)";
    EXPECT_EQ(res->status, 200) << res->body;
    return res->body;
  }

  void ExpectHealthy() {
    std::optional<HttpReply> res = HttpRequest(port_, "GET", "/healthz");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }

  pid_t BpftracePid() { return static_cast<pid_t>(std::stol(ReadFile(dir_ / "bpftrace.pid"))); }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<KestrixProcess> kestrix_;
};

TEST_F(Faults, BpftraceKilledDuringAScrapeStopsTheProgramWithStatusOne) {
  WriteConfig(dir_ / "kestrix.log");
  // bpftrace reports its probes and then never answers: the scrape waits for its lines.
  Start(ShellBpftrace(std::string("trap '' USR1\necho '") + kProbeReport + "'\nexec sleep 300"),
        dir_ / "script.bt", "hits");
  std::thread scrape([this] { (void)HttpRequest(port_, "GET", "/metrics", {}, 30s); });
  std::this_thread::sleep_for(300ms);  // the scrape is now waiting for bpftrace's lines

  auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(BpftracePid(), SIGKILL), 0);
  std::optional<int> status = kestrix_->WaitExit(5s);
  auto took = std::chrono::steady_clock::now() - began;
  scrape.join();

  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_LT(took, 2s);
  std::string err = kestrix_->Stderr();
  EXPECT_NE(err.find("bpftrace process exited: signal: killed\n"), std::string::npos) << err;
  // The orderly stop runs, so that what kestrix started ends with it.
  const std::string log = ReadFile(dir_ / "kestrix.log");
  EXPECT_NE(log.find("Stopping Server"), std::string::npos) << log;
  EXPECT_NE(log.find("Exit exporter server completed"), std::string::npos) << log;
}

// One answer of the stand-in bpftrace: the values `n` for both variables, as two good lines.
std::string GoodAnswer(int n) {
  return "{\"type\": \"map\", \"data\": {\"@hits\": " + std::to_string(n) + "}}\n" +
         "{\"type\": \"hist\", \"data\": {\"@lat\": [{\"min\": 0, \"max\": 1, \"count\": " +
         std::to_string(n) + "}]}}\n";
}

TEST_F(Faults, GarbageCutAndOverlongLinesBetweenGoodAnswers) {
  WriteConfig(dir_ / "kestrix.log");
  WriteFile(dir_ / "garbage.bin", std::string("\0\xff\xfe\x1b[31m not json \xc3\x28\x01\n", 16));
  // One block per scrape (Usage: tests/fake_bpftrace.py).
  std::string scenario =
      std::string(kProbeReport) + "\n" + "@signal\n" + GoodAnswer(1) +
      // Garbage first: the collection ends at it, and the rest of its answer is dropped.
      "@signal\n%file " + (dir_ / "garbage.bin") + "\n" + GoodAnswer(2) + "@signal\n" +
      GoodAnswer(3) +
      // A line longer than the reader takes (64 MiB) is skipped, the lines after it are read.
      "@signal\n%long 67108865\n" + GoodAnswer(4) +
      // A line written in two pieces, with a pause between them.
      "@signal\n%nonl {\"type\": \"map\", \"data\": {\"@hi\n%sleep 0.3\nts\": 5}}\n" +
      "{\"type\": \"hist\", \"data\": {\"@lat\": [{\"min\": 0, \"max\": 1, \"count\": 5}]}}\n" +
      // Types that are not ours, printf and a carriage return before the line feed.
      "@signal\n{\"type\": \"nonsense\", \"data\": 1}\n{\"type\": \"printf\", \"data\": \"x\"}\n" +
      "%crlf {\"type\": \"map\", \"data\": {\"@hits\": 6}}\n" +
      "{\"type\": \"hist\", \"data\": {\"@lat\": [{\"min\": 0, \"max\": 1, \"count\": 6}]}}\n" +
      "@signal\n" + GoodAnswer(7) +
      // A line left unfinished: its start is joined to the line that ends the dump, which then
      // cannot be decoded; the collection has its values by then, and the next answer is read
      // right again.
      "%nonl {\"type\": \"map\", \"data\": {\"@hits\": 99\n" + "@signal\n" + GoodAnswer(8) +
      "@signal\n" + GoodAnswer(9);
  WriteFile(dir_ / "script.bt", scenario);
  Start(FakeBpftrace().string(), dir_ / "script.bt", "hits:counter,lat:hist");

  struct Expect {
    int scrape;
    bool values;  // false: only the probes gauge
  };
  for (Expect e :
       {Expect{1, true}, Expect{2, false}, Expect{3, true}, Expect{4, true}, Expect{5, true},
        Expect{6, true}, Expect{7, true}, Expect{8, true}, Expect{9, true}}) {
    SCOPED_TRACE(e.scrape);
    std::string body = Scrape();
    EXPECT_NE(body.find("bpftrace_script_probes_total 1\n"), std::string::npos) << body;
    if (!e.values) {
      EXPECT_EQ(body.find("bpftrace_script_hits"), std::string::npos) << body;
      EXPECT_EQ(body.find("bpftrace_script_lat"), std::string::npos) << body;
      // The rest of the abandoned answer is still on its way. Lines of it that come after the
      // next signal cannot be told from the next answer (bpftrace's own would not be either),
      // so the next scrape comes once they have been read and dropped.
      std::this_thread::sleep_for(500ms);
      continue;
    }
    std::string n = std::to_string(e.scrape);
    EXPECT_NE(body.find("\nbpftrace_script_hits " + n + "\n"), std::string::npos) << body;
    EXPECT_NE(body.find("\nbpftrace_script_lat_count " + n + "\n"), std::string::npos) << body;
    EXPECT_EQ(Count(body, "\nbpftrace_script_hits "), 1u) << body;
  }
  std::string log = ReadFile(dir_ / "kestrix.log");
  EXPECT_EQ(Count(log, "Cannot parse JSON of line "), 2u) << log;
  EXPECT_NE(log.find("Unknown output type: nonsense"), std::string::npos) << log;
  EXPECT_NE(log.find("bpftrace output: \"x\""), std::string::npos) << log;
  EXPECT_NE(kestrix_->Stderr().find("longer than 67108864 bytes skipped"), std::string::npos)
      << kestrix_->Stderr();
  EXPECT_TRUE(kestrix_->Running());
}

// The log cases. bpftrace answers every scrape with one printf line, "tick N" and a pad of
// `pad` bytes, and the variable, so that each scrape logs exactly one entry.
std::string TickingBpftraceBody(int pad) {
  return "n=0\n"
         "pad=$(printf '%0" +
         std::to_string(pad) +
         "d' 0)\n"
         "trap 'n=$((n+1)); "
         "echo \"{\\\"type\\\": \\\"printf\\\", \\\"data\\\": \\\"tick $n $pad\\\"}\"; "
         "echo \"{\\\"type\\\": \\\"map\\\", \\\"data\\\": {\\\"@hits\\\": $n}}\"; dump_end' USR1\n"
         "echo '" +
         std::string(kProbeReport) +
         "'\n"
         "while :; do sleep 0.05; done";
}

// A line of the log file: "[LEVEL] time  [file:line]: message", with one level prefix only.
void ExpectWholeLines(const fs::path& file) {
  static const std::regex kLine(
      R"(\[(ERROR|WARNING|INFO|DEBUG)\] \d{4}-\d\d-\d\dT[0-9:.]+(Z|[+-]\d\d:\d\d)  \[[^\]]+:\d+\]: .*)");
  std::string text = ReadFile(file);
  if (text.empty()) return;
  EXPECT_EQ(text.back(), '\n') << file << " ends in a torn line";
  size_t start = 0, lines = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    ++lines;
    EXPECT_TRUE(std::regex_match(line, kLine)) << file << " line " << lines << ": " << line;
    EXPECT_EQ(Count(line, "] 20"), 1u) << file << " line " << lines << " holds two entries";
    start = end + 1;
  }
}

class LogFaults : public Faults {
 protected:
  // Scrapes once and follows its one entry ("tick N"): returns whether it reached the log
  // file, and checks that it did exactly when no loss was reported for it.
  bool ScrapeAndFollow(const fs::path& logFile) {
    size_t lostBefore = Count(kestrix_->Stderr(), kLogLost);
    std::string body = Scrape();
    ++ticks_;
    std::string tick = "\"tick " + std::to_string(ticks_) + " ";
    bool landed = ReadFile(logFile).find(tick) != std::string::npos;
    size_t lost = Count(kestrix_->Stderr(), kLogLost) - lostBefore;
    EXPECT_NE(body.find("bpftrace_script_hits " + std::to_string(ticks_) + "\n"), std::string::npos)
        << body;
    EXPECT_EQ(lost, landed ? 0u : 1u) << "tick " << ticks_ << (landed ? " landed" : " lost") << "\n"
                                      << kestrix_->Stderr();
    return landed;
  }

  // Every file of the log, the rotated ones included, holds whole lines only.
  void ExpectWholeLinesEverywhere(const fs::path& logFile) {
    for (const char* suffix : {"", ".1", ".2", ".3", ".4"}) {
      fs::path file = logFile.string() + suffix;
      if (fs::exists(file)) ExpectWholeLines(file);
    }
  }

  int ticks_ = 0;
};

struct DirFault {
  const char* name;
  const char* reason;                   // in the reported error
  void (*cause)(const fs::path& dir);   // makes the directory unusable
  void (*remedy)(const fs::path& dir);  // makes it usable again
};

class LogDirectoryFaults : public LogFaults, public ::testing::WithParamInterface<DirFault> {};

TEST_P(LogDirectoryFaults, EveryLostEntryIsReportedAndLoggingResumes) {
  const DirFault& fault = GetParam();
  fs::path logDir = dir_ / "log";
  fs::path logFile = logDir / "kestrix.log";
  // A size limit of one byte: a rotation is due before every entry.
  WriteConfig(logFile, "  max_size: \"1\"\n");
  // Without the capability to override file permissions, as any user but root runs, so that
  // the permission bits of the directory count.
  Start(ShellBpftrace(TickingBpftraceBody(100)), dir_ / "script.bt", "hits",
        {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"});
  ASSERT_TRUE(ScrapeAndFollow(logFile));

  fault.cause(logDir);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(ScrapeAndFollow(logFile));
    ExpectHealthy();
  }
  std::string err = kestrix_->Stderr();
  EXPECT_NE(err.find(fault.reason), std::string::npos) << err;

  fault.remedy(logDir);
  EXPECT_TRUE(ScrapeAndFollow(logFile)) << "logging did not resume";
  EXPECT_TRUE(ScrapeAndFollow(logFile));
  ExpectWholeLinesEverywhere(logFile);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LogDirectoryFaults,
    ::testing::Values(DirFault{"Removed", "no such file or directory",
                               [](const fs::path& dir) { fs::remove_all(dir); },
                               [](const fs::path& dir) { fs::create_directory(dir); }},
                      DirFault{"Unwritable", "permission denied",
                               [](const fs::path& dir) { ::chmod(dir.c_str(), 0555); },
                               [](const fs::path& dir) { ::chmod(dir.c_str(), 0755); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The log on a small file system of its own, filled up while the program logs. Each entry takes
// more than a page (5000 bytes of pad), and one page is left free: every write gets in only in
// part, and must be taken back.
class FullDisk : public LogFaults {
 protected:
  static constexpr size_t kPage = 4096;

  void TearDown() override {
    kestrix_.reset();
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }

  // Fills the file system with `file` until it refuses, then frees one page of it again.
  void FillAllButOnePage(const fs::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(1024, 'f');
    off_t size = 0;
    for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) size += n;
    ::close(fd);
    ASSERT_GE(size, static_cast<off_t>(2 * kPage));
    fs::resize_file(file, static_cast<uintmax_t>(size / kPage * kPage - kPage));
  }

  fs::path mount_;
  bool mounted_ = false;
};

TEST_F(FullDisk, EveryLostEntryIsReportedAndLoggingResumesOnceSpaceReturns) {
  mount_ = dir_ / "logfs";
  fs::create_directory(mount_);
  if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  mounted_ = true;
  fs::path logFile = mount_ / "kestrix.log";
  // An entry is larger than the limit, so that a rotation is due when the disk is full.
  WriteConfig(logFile, "  max_size: \"4KiB\"\n");
  Start(ShellBpftrace(TickingBpftraceBody(5000)), dir_ / "script.bt", "hits");
  ASSERT_TRUE(ScrapeAndFollow(logFile));

  // The first entry made the file larger than its limit: the next one rotates first.
  fs::path filler = mount_ / "filler";
  FillAllButOnePage(filler);
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(ScrapeAndFollow(logFile));
    ExpectHealthy();
  }
  EXPECT_NE(kestrix_->Stderr().find("no space left on device"), std::string::npos)
      << kestrix_->Stderr();
  EXPECT_TRUE(fs::exists(logFile.string() + ".1")) << "no rotation took place";
  ExpectWholeLinesEverywhere(logFile);

  fs::remove(filler);
  EXPECT_TRUE(ScrapeAndFollow(logFile)) << "logging did not resume";
  EXPECT_TRUE(ScrapeAndFollow(logFile));
  ExpectWholeLinesEverywhere(logFile);
}

}  // namespace
}  // namespace kestrix::e2e
