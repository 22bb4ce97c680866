// Reading a process's figures from the proc file system: the parsers on the lines the kernel
// writes (and on broken ones), a reader on a made-up proc tree whose figures are known, and a
// reader on this very process.
#include "pkg/procfs/process_stats.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "pkg/sys/read_file.hpp"
#include "support/temp_dir.hpp"

namespace kestrix::procfs {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A stat line as the kernel writes it, with the given command name and figures: user 250 and
// system 150 ticks, 7 threads, started 12345 ticks after boot, 1 GiB virtual, 2560 resident
// pages.
std::string StatLine(const std::string& comm) {
  // Counted from 1 with the command name as field 2, the state "S" is field 3, so user ticks land
  // in field 14, system ticks in 15, threads in 20, start ticks in 22, virtual bytes in 23 and
  // resident pages in 24. The broken lines below name these same numbers in their errors, so
  // moving a value here shifts the figures of each test built on this line.
  return "4242 (" + comm +
         ") S 1 4242 4242 0 -1 4194560 5000 0 0 0 250 150 0 0 20 0 7 0 12345 1073741824 2560 "
         "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 17 1 0 0 0 0 0\n";
}

// For "x) (y" the line starts "4242 (x) (y) S 1". Counting from the first closing parenthesis
// would take "(y)" for field 3 and push each later value one field on, so field 14 would read 0
// instead of 250.
TEST(ParseStat, CountsFieldsFromTheLastParenthesis) {
  // Command names may hold spaces and parentheses of their own.
  for (const char* comm : {"kestrix", "a b", "x) (y", "((", ")"}) {
    errors::Result<StatFields> f = ParseStat(StatLine(comm));
    ASSERT_TRUE(f.ok()) << comm << ": " << f.error().message();
    EXPECT_EQ(f.value().userTicks, 250u) << comm;
    EXPECT_EQ(f.value().systemTicks, 150u) << comm;
    EXPECT_EQ(f.value().threads, 7u) << comm;
    EXPECT_EQ(f.value().startTicks, 12345u) << comm;
    EXPECT_EQ(f.value().virtualBytes, 1073741824u) << comm;
    EXPECT_EQ(f.value().residentPages, 2560u) << comm;
  }
}

// Each message must name the first field at fault. "4242 (k) S 1 2 3" supplies fields 3 to 6, so 7
// is the first one missing; the line cut before " 2560" stops after field 23, so 24 is. The -1 in
// field 8 is accepted in good lines, whereas -5 in field 22 is refused, because that figure is
// read as an unsigned count.
TEST(ParseStat, RefusesBrokenLines) {
  const struct {
    // Owns its text because one case is cut from a temporary string; a pointer into that would
    // dangle once the table is built.
    std::string text;
    const char* error;
  } cases[] = {
      {"", "no command name"},
      {"4242 kestrix S 1", "no command name"},
      {"4242 (k) S 1 2 3", "ends before field 7"},
      {StatLine("k").substr(0, StatLine("k").find(" 2560")), "ends before field 24"},
      {"4242 (k) S 1 4242 4242 0 -1 4194560 5000 0 0 0 x 150 0 0 20 0 7 0 12345 1 2",
       "field 14 is not a number: \"x\""},
      {"4242 (k) S 1 4242 4242 0 -1 4194560 5000 0 0 0 1 150 0 0 20 0 7 0 -5 1 2",
       "field 22 is not a number: \"-5\""},
  };
  for (const auto& c : cases) {
    errors::Result<StatFields> f = ParseStat(c.text);
    ASSERT_FALSE(f.ok()) << c.text;
    EXPECT_EQ(f.error().message(), c.error) << c.text;
  }
}

// The name has to match from the start of a line: "xbtime 5" counts as having no btime line at
// all. A line that is found but holds no number gives a different error, which quotes what stood
// there, even when that is nothing.
TEST(ParseBootTime, FindsTheBtimeLine) {
  errors::Result<int64_t> boot = ParseBootTime(
      "cpu  1 2 3 4\ncpu0 1 2 3 4\nintr 5 6\nctxt 99\nbtime 1700000000\n"
      "processes 12\n");
  ASSERT_TRUE(boot.ok()) << boot.error().message();
  EXPECT_EQ(boot.value(), 1700000000);

  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"cpu 1 2 3\n", "no btime line"},
      {"xbtime 5\n", "no btime line"},
      {"btime soon\n", "btime is not a number: \"soon\""},
      {"btime \n", "btime is not a number: \"\""},
  };
  for (const auto& c : bad) {
    errors::Result<int64_t> r = ParseBootTime(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

// The first column after the name is the soft limit, so 1024 is wanted and not the hard 524288.
// The result is a double so that "unlimited" can be returned as infinity.
TEST(ParseMaxOpenFiles, TakesTheSoftLimit) {
  constexpr const char* kHead =
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max cpu time              unlimited            unlimited            seconds   \n";
  const struct {
    std::string text;
    double want;
  } cases[] = {
      {std::string(kHead) + "Max open files            1024                 524288               "
                            "files     \n",
       1024},
      {std::string(kHead) + "Max open files            unlimited            unlimited            "
                            "files     \n",
       INFINITY},
  };
  for (const auto& c : cases) {
    errors::Result<double> r = ParseMaxOpenFiles(c.text);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Exact comparison is fine here: 1024 has an exact double, and infinity equals itself.
    EXPECT_EQ(r.value(), c.want);
  }
  EXPECT_EQ(ParseMaxOpenFiles(kHead).error().message(), "no \"Max open files\" line");
  EXPECT_EQ(ParseMaxOpenFiles("Max open files  many  many  files\n").error().message(),
            "the soft limit of open files is not a number: \"many\"");
}

// A proc tree with one process, 4242, whose figures are known.
class FakeProc : public ::testing::Test {
 protected:
  // Must stay repeatable, since one test calls it again for each case to undo the last one's
  // damage. Creating directories that already exist is no error, and files written earlier are put
  // back to their good text.
  void SetUp() override {
    root_ = dir_.path();
    fs::create_directories(root_ + "/4242/fd");
    dir_.Write("stat", "cpu  1 2 3 4\nbtime 1700000000\n");
    dir_.Write("4242/stat", StatLine("kestrix"));
    dir_.Write("4242/limits",
               "Limit                     Soft Limit           Hard Limit           Units\n"
               "Max open files            4096                 524288               files\n");
    // Five entries with gaps in their numbers: a count of entries gives 5, while the highest
    // number plus one would give 10.
    for (const char* fd : {"0", "1", "2", "5", "9"}) dir_.Write(std::string("4242/fd/") + fd, "");
  }

  TempDir dir_;
  std::string root_;
};

TEST_F(FakeProc, ComputesTheFiguresInTheirUnits) {
  ProcessReader reader(root_, "4242", /*ticksPerSecond=*/100, /*pageBytes=*/4096);
  errors::Result<ProcessStats> stats = reader.Read();
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_DOUBLE_EQ(stats.value().cpuSeconds, 4.0);  // (250 + 150) / 100
  // Resident memory is in pages in the stat line and in bytes here: 2560 pages of 4096 bytes make
  // 10485760.
  EXPECT_EQ(stats.value().residentBytes, 2560u * 4096u);
  EXPECT_EQ(stats.value().virtualBytes, 1073741824u);
  EXPECT_EQ(stats.value().openFds, 5u);
  EXPECT_EQ(stats.value().maxFds, 4096.0);
  // 12345 ticks at 100 a second are 123.45 seconds after boot, added to the btime from the tree's
  // stat file.
  EXPECT_DOUBLE_EQ(stats.value().startTimeSeconds, 1700000000 + 123.45);
  EXPECT_EQ(stats.value().threads, 7u);
}

TEST_F(FakeProc, NamesTheFileThatFails) {
  const struct {
    const char* remove;   // made unreadable (removed)
    const char* corrupt;  // or given this text
    // Built at run time, because the path in the message starts with the fixture's own directory.
    std::string error;
  } cases[] = {
      {"stat", nullptr, "open " + root_ + "/stat: No such file or directory"},
      {nullptr, "stat", "parse " + root_ + "/stat: no btime line"},
      {"4242/stat", nullptr, "open " + root_ + "/4242/stat: No such file or directory"},
      {nullptr, "4242/stat", "parse " + root_ + "/4242/stat: no command name"},
      {"4242/limits", nullptr, "open " + root_ + "/4242/limits: No such file or directory"},
      {nullptr, "4242/limits", "parse " + root_ + "/4242/limits: no \"Max open files\" line"},
      {"4242/fd", nullptr, "open " + root_ + "/4242/fd: No such file or directory"},
  };
  for (const auto& c : cases) {
    // Brings the tree back to its good state, so that only this case's fault is present; one left
    // by an earlier case could be reported in its place.
    SetUp();
    // The fd entry is a directory with files in it, which a plain remove would refuse.
    if (c.remove) fs::remove_all(root_ + "/" + c.remove);
    // The text has no parenthesis, no btime line and no limits line, so it breaks each of the
    // three parsers.
    if (c.corrupt) dir_.Write(c.corrupt, "nothing of use\n");
    // A new reader each time, since one that had already read the boot time would not open the
    // stat file again.
    ProcessReader reader(root_, "4242", 100, 4096);
    errors::Result<ProcessStats> stats = reader.Read();
    ASSERT_FALSE(stats.ok()) << c.error;
    EXPECT_EQ(stats.error().message(), c.error);
  }
}

TEST_F(FakeProc, ReadsTheBootTimeOnce) {
  ProcessReader reader(root_, "4242", 100, 4096);
  // This read has to succeed while the file is still there, as it is where the boot time comes
  // from.
  ASSERT_TRUE(reader.Read().ok());
  // The boot time does not change while the system runs: the reader does not look again.
  fs::remove(root_ + "/stat");
  errors::Result<ProcessStats> again = reader.Read();
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_DOUBLE_EQ(again.value().startTimeSeconds, 1700000000 + 123.45);
}

TEST(ProcessReader, ReadsThisProcess) {
  ProcessReader self;
  errors::Result<ProcessStats> before = self.Read();
  ASSERT_TRUE(before.ok()) << before.error().message();

  // One more descriptor, one more thread, and some CPU time.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // A failed ASSERT returns from the test, so this one comes before the thread starts: destroying
  // a thread that is still joinable ends the program. For the same reason the second reading is
  // checked only after the join.
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  std::thread idle([&stop] {
    while (!stop.load()) std::this_thread::yield();
  });
  // Volatile keeps the compiler from dropping a loop whose result nobody uses.
  volatile double sink = 0;
  for (int i = 0; i < 20'000'000; ++i) sink = sink + std::sqrt(static_cast<double>(i));
  // Taken while the descriptor is open and the thread still runs, or neither would be counted.
  errors::Result<ProcessStats> after = self.Read();
  stop.store(true);
  idle.join();
  ::close(fd);
  ASSERT_TRUE(after.ok()) << after.error().message();

  const ProcessStats& a = before.value();
  const ProcessStats& b = after.value();
  // Differences rather than totals, because the test program already has descriptors and threads
  // of its own.
  EXPECT_EQ(b.openFds, a.openFds + 1);
  EXPECT_EQ(b.threads, a.threads + 1);
  // Not strictly greater, as CPU time advances in whole ticks.
  EXPECT_GE(b.cpuSeconds, a.cpuSeconds);
  EXPECT_GT(b.cpuSeconds, 0);
  EXPECT_GT(a.residentBytes, 0u);
  EXPECT_GE(a.virtualBytes, a.residentBytes);
  EXPECT_GE(a.maxFds, static_cast<double>(a.openFds));
  // Started in the past, after the machine booted.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(a.startTimeSeconds, now);
  errors::Result<std::string> procStat = sys::ReadFile("/proc/stat");
  ASSERT_TRUE(procStat.ok());
  errors::Result<int64_t> boot = ParseBootTime(procStat.value());
  ASSERT_TRUE(boot.ok()) << boot.error().message();
  EXPECT_GE(a.startTimeSeconds, static_cast<double>(boot.value()));
  // Exact equality holds because the start ticks of a process never change and the reader keeps
  // its first boot time, so both sums have the same inputs.
  EXPECT_EQ(b.startTimeSeconds, a.startTimeSeconds);
}

}  // namespace
}  // namespace kestrix::procfs
