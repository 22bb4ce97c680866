// The rotating log file: opening (and what may be found at its path), the size and age tests,
// the shift of rotated files, failures and recovery.
#include "pkg/logger/filerotator.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/logger/logger_test_support.hpp"
#include "support/temp_dir.hpp"

namespace kestrix::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrix::testing::ReadFile;
using kestrix::testing::TempDir;
using kestrix::testing::WriteFile;

// A clock the test moves by hand.
struct FakeClock {
  TimePoint now = std::chrono::system_clock::now();
  FileRotator::Clock Fn() {
    return [this] { return now; };
  }
};

// The content of each of the five files, "" for a missing one: base, .1, .2, .3, .4.
std::vector<std::string> Files(const std::string& base) {
  std::vector<std::string> out = {fs::exists(base) ? ReadFile(base) : "<missing>"};
  for (int n = 1; n < FileRotator::kKeepFiles; ++n) {
    std::string path = base + "." + std::to_string(n);
    out.push_back(fs::exists(path) ? ReadFile(path) : "<missing>");
  }
  return out;
}

using Contents = std::vector<std::string>;
const std::string kMissing = "<missing>";

void SetModificationTime(const std::string& path, std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  timeval times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

void WriteOk(FileRotator& r, std::string_view entry) {
  errors::Error err = r.Write(entry);
  EXPECT_FALSE(err) << err.message();
}

TEST(NewFileRotator, CreatesTheDirectoryButNoFile) {
  TempDir dir;
  mode_t old = ::umask(027);
  const std::string base = dir / "a//b/./c/../d/kestrix.log";
  auto r = NewFileRotator(base, 100, 1h);
  ::umask(old);

  struct stat st {};
  ASSERT_EQ(::stat((dir / "a/b/d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0750u);  // 0755 under the mask
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_FALSE(fs::exists(dir / "a/b/c"));  // "c/.." was cleaned away
  EXPECT_FALSE(fs::exists(dir / "a/b/d/kestrix.log"));
}

TEST(FileRotator, FirstWriteCreatesTheFileThenAppends) {
  TempDir dir;
  const std::string base = dir / "kestrix.log";
  mode_t old = ::umask(022);
  auto r = NewFileRotator(base, 1 << 20, 1h);
  WriteOk(*r, "one\n");
  ::umask(old);
  WriteOk(*r, "two\n");
  EXPECT_EQ(ReadFile(base), "one\ntwo\n");

  struct stat st {};
  ASSERT_EQ(::stat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0666 under the mask
}

TEST(FileRotator, MaxSizeZeroHoldsOneEntryPerFile) {
  TempDir dir;
  const std::string base = dir / "kestrix.log";
  auto r = NewFileRotator(base, 0, 1h);
  WriteOk(*r, "a\n");
  EXPECT_EQ(Files(base), (Contents{"a\n", kMissing, kMissing, kMissing, kMissing}));
  WriteOk(*r, "b\n");
  WriteOk(*r, "c\n");
  EXPECT_EQ(Files(base), (Contents{"c\n", "b\n", "a\n", kMissing, kMissing}));
}

TEST(FileRotator, SizeComparisonIsStrict) {
  TempDir dir;
  const std::string base = dir / "kestrix.log";
  auto r = NewFileRotator(base, 10, 1h);
  WriteOk(*r, "1234\n");
  WriteOk(*r, "5678\n");  // reaches the limit exactly: written once more
  WriteOk(*r, "abcd\n");
  EXPECT_EQ(Files(base)[1], kMissing);
  WriteOk(*r, "efgh\n");  // 15 > 10: rotates first
  EXPECT_EQ(Files(base), (Contents{"efgh\n", "1234\n5678\nabcd\n", kMissing, kMissing, kMissing}));
}

TEST(FileRotator, AnExistingFileIsContinuedOrRotated) {
  struct Case {
    std::string name;
    std::string existing;
    std::chrono::system_clock::duration age;
    Contents want;
  };
  const std::vector<Case> cases = {
      {"small and young: appended",
       "old\n",
       1min,
       {"old\nnew\n", kMissing, kMissing, kMissing, kMissing}},
      {"over the size limit: rotated",
       std::string(101, 'x'),
       1min,
       {"new\n", std::string(101, 'x'), kMissing, kMissing, kMissing}},
      {"exactly at the size limit: appended",
       std::string(100, 'x'),
       1min,
       {std::string(100, 'x') + "new\n", kMissing, kMissing, kMissing, kMissing}},
      {"older than the age limit: rotated",
       "old\n",
       2h,
       {"new\n", "old\n", kMissing, kMissing, kMissing}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string base = dir / "kestrix.log";
    WriteFile(base, c.existing);
    SetModificationTime(base, std::chrono::system_clock::now() - c.age);
    auto r = NewFileRotator(base, 100, 1h);
    WriteOk(*r, "new\n");
    EXPECT_EQ(Files(base), c.want) << c.name;
  }
}

TEST(FileRotator, AgeComparisonIsStrict) {
  TempDir dir;
  const std::string base = dir / "kestrix.log";
  FakeClock clock;
  auto r = NewFileRotator(base, 1 << 20, 1h, clock.Fn());
  WriteOk(*r, "a\n");
  clock.now += 1h;
  WriteOk(*r, "b\n");  // exactly the limit: not older than it
  EXPECT_EQ(Files(base)[0], "a\nb\n");
  clock.now += 1ns;
  WriteOk(*r, "c\n");
  EXPECT_EQ(Files(base), (Contents{"c\n", "a\nb\n", kMissing, kMissing, kMissing}));
}

TEST(FileRotator, ZeroAgeRotatesEveryMeasurablyLaterWrite) {
  TempDir dir;
  const std::string base = dir / "kestrix.log";
  FakeClock clock;
  auto r = NewFileRotator(base, 1 << 20, 0ns, clock.Fn());
  WriteOk(*r, "a\n");
  WriteOk(*r, "b\n");  // the same instant: no time has passed
  EXPECT_EQ(Files(base)[0], "a\nb\n");
  for (std::string entry : {"c\n", "d\n", "e\n", "f\n", "g\n"}) {
    clock.now += 1ns;
    WriteOk(*r, entry);
  }
  // The current file the newest, .1 to .4 the four before it; "a\nb\n" has been deleted.
  EXPECT_EQ(Files(base), (Contents{"g\n", "f\n", "e\n", "d\n", "c\n"}));
}

TEST(FileRotator, FiveFilesAfterManyRotations) {
  TempDir dir;
  const std::string base = dir / "kestrix.log";
  auto r = NewFileRotator(base, 0, 1h);
  for (int i = 0; i < 5; ++i) WriteOk(*r, "e" + std::to_string(i) + "\n");
  // Four rotations: five files, nothing deleted yet.
  EXPECT_EQ(Files(base), (Contents{"e4\n", "e3\n", "e2\n", "e1\n", "e0\n"}));
  for (int i = 5; i < 23; ++i) WriteOk(*r, "e" + std::to_string(i) + "\n");
  EXPECT_EQ(Files(base), (Contents{"e22\n", "e21\n", "e20\n", "e19\n", "e18\n"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 5);
}

TEST(FileRotator, ShiftKeepsGaps) {
  struct Case {
    std::string name;
    Contents before;  // base, .1 to .4; kMissing for none
    Contents after;
  };
  const std::string full(20, 'x');
  const std::vector<Case> cases = {
      {"gaps move up by one",
       {full, "one", kMissing, "three", kMissing},
       {"new", full, "one", kMissing, "three"}},
      {"only .4 present: deleted",
       {full, kMissing, kMissing, kMissing, "four"},
       {"new", full, kMissing, kMissing, kMissing}},
      {"all present: .4 deleted",
       {full, "one", "two", "three", "four"},
       {"new", full, "one", "two", "three"}},
      {"gap at .1",
       {full, kMissing, "two", "three", kMissing},
       {"new", full, kMissing, "two", "three"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string base = dir / "kestrix.log";
    WriteFile(base, c.before[0]);
    for (int n = 1; n < 5; ++n) {
      if (c.before[n] != kMissing) WriteFile(base + "." + std::to_string(n), c.before[n]);
    }
    auto r = NewFileRotator(base, 10, 1h);
    WriteOk(*r, "new");
    EXPECT_EQ(Files(base), c.after) << c.name;
  }
}

TEST(FileRotator, UnwritableDirectoryFailsEachWrite) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  const std::string base = dir / "file/logs/kestrix.log";
  auto r = NewFileRotator(base, 100, 1h);  // the directory cannot be made; not reported here
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r->Write("entry\n"), errors::Error("stat " + base + ": not a directory"));
  }
}

TEST(FileRotator, BasePathIsADirectory) {
  TempDir dir;
  fs::create_directory(dir / "kestrix.log");
  auto r = NewFileRotator(dir / "kestrix.log", 100, 1h);
  EXPECT_EQ(r->Write("entry\n"),
            errors::Error("open " + (dir / "kestrix.log") + ": is a directory"));
}

// What may be found at the log path. A named pipe, whether or not anyone reads it, or a socket
// fails the write at once (an open that waited for a reader would hold every thread that logs);
// a device such as /dev/null is written to like a file; the check at start-up tells the same.
TEST(FileRotator, OnlyFilesAndCharacterDevicesAreWrittenTo) {
  TempDir dir;
  const std::string fifo = dir / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socketPath = dir / "socket.log";
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_directory(dir / "folder.log");
  WriteFile(dir / "plain.log", "");

  const struct {
    std::string name;
    std::string path;
    std::string refusal;  // after "<path>: "; empty: written to
  } cases[] = {
      {"a named pipe", fifo, "is a named pipe, not a regular file or a character device"},
      {"a socket", socketPath, "is a socket, not a regular file or a character device"},
      {"a directory", dir / "folder.log",
       "is a directory, not a regular file or a character device"},
      {"/dev/null", "/dev/null", ""},
      {"a regular file", dir / "plain.log", ""},
      {"nothing yet", dir / "later.log", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Error checked = CheckLogPath(c.path);
    auto r = NewFileRotator(c.path, 1000, 1h);
    errors::Error written = r->Write("entry\n");
    if (c.refusal.empty()) {
      EXPECT_FALSE(checked) << checked.message();
      EXPECT_FALSE(written) << written.message();
      continue;
    }
    EXPECT_EQ(checked.message(), "log file " + c.path + ": " + c.refusal);
    // A directory is refused by the system's own word when it is opened.
    EXPECT_EQ(written.message(),
              "open " + c.path + ": " +
                  (c.name == "a directory" ? std::string("is a directory") : c.refusal));
  }

  // With a reader on the pipe the open would go through: it is refused all the same.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto r = NewFileRotator(fifo, 1000, 1h);
  EXPECT_EQ(r->Write("entry\n").message(),
            "open " + fifo + ": is a named pipe, not a regular file or a character device");
  ::close(reader);
  ::close(sock);
}

// /dev/stderr as the log path when standard error is a pipe (a container's log collector): the
// process's own stream is taken, another pipe is not.
TEST(FileRotator, TheProcesssOwnStandardErrorIsTakenWhenItIsAPipe) {
  int own[2];
  int other[2];
  ASSERT_EQ(::pipe(own), 0);
  ASSERT_EQ(::pipe(other), 0);
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(own[1], STDERR_FILENO), STDERR_FILENO);

  errors::Error checked = CheckLogPath("/dev/stderr");
  auto r = NewFileRotator("/dev/stderr", 1000, 1h);
  errors::Error written = r->Write("entry\n");
  const std::string otherPath = "/proc/self/fd/" + std::to_string(other[1]);
  errors::Error otherChecked = CheckLogPath(otherPath);

  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_FALSE(checked) << checked.message();
  EXPECT_FALSE(written) << written.message();
  char got[16] = {};
  ASSERT_EQ(::fcntl(own[0], F_SETFL, O_NONBLOCK), 0);  // an empty pipe fails the test, not hangs
  EXPECT_EQ(::read(own[0], got, sizeof got), 6);
  EXPECT_EQ(std::string(got), "entry\n");
  EXPECT_EQ(
      otherChecked.message(),
      "log file " + otherPath + ": is a named pipe, not a regular file or a character device");
  for (int fd : {own[0], own[1], other[0], other[1]}) ::close(fd);
}

// A device, or the process's own standard error, is written to past both limits and never
// rotated: a rotation would rename the link (or the device node) and put a file in its place.
// The links here live in the test's folder, so that a rotation could only move them.
TEST(FileRotator, ADeviceOrTheOwnStandardErrorIsNeverRotated) {
  TempDir dir;
  const std::string null = dir / "null.log";
  fs::create_symlink("/dev/null", null);
  auto r = NewFileRotator(null, 1, 0ns);
  for (int i = 0; i < 3; ++i) WriteOk(*r, "an entry past both limits\n");
  EXPECT_TRUE(fs::is_symlink(null));
  EXPECT_FALSE(fs::exists(null + ".1"));

  int own[2];
  ASSERT_EQ(::pipe(own), 0);
  int saved = ::dup(STDERR_FILENO);
  ASSERT_EQ(::dup2(own[1], STDERR_FILENO), STDERR_FILENO);
  const std::string stream = dir / "stderr.log";
  fs::create_symlink("/proc/self/fd/2", stream);
  auto s = NewFileRotator(stream, 1, 0ns);
  errors::Error first = s->Write("one\n");
  errors::Error second = s->Write("two\n");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_FALSE(first) << first.message();
  EXPECT_FALSE(second) << second.message();
  EXPECT_TRUE(fs::is_symlink(stream));
  EXPECT_FALSE(fs::exists(stream + ".1"));
  char got[16] = {};
  ASSERT_EQ(::fcntl(own[0], F_SETFL, O_NONBLOCK), 0);  // an empty pipe fails the test, not hangs
  EXPECT_EQ(::read(own[0], got, sizeof got), 8);
  EXPECT_EQ(std::string(got), "one\ntwo\n");
  ::close(own[0]);
  ::close(own[1]);
}

TEST(FileRotator, RecoversAfterAFailedRotation) {
  TempDir dir;
  const std::string base = dir / "kestrix.log";
  auto r = NewFileRotator(base, 5, 1h);
  WriteOk(*r, "first entry\n");  // over the limit: the next write rotates

  // A non-empty directory where the oldest file goes cannot be removed.
  fs::create_directories(base + ".4/blocker");
  const errors::Error want("remove " + base + ".4: directory not empty");
  EXPECT_EQ(r->Write("lost 1\n"), want);
  EXPECT_EQ(r->Write("lost 2\n"), want);       // each attempt reports its own failure
  EXPECT_EQ(ReadFile(base), "first entry\n");  // nothing went into the closed file

  fs::remove_all(base + ".4");
  WriteOk(*r, "next\n");  // the owed rotation runs, and the entry lands in the new file
  WriteOk(*r, "more\n");  // 5 bytes: not over the limit
  EXPECT_EQ(Files(base), (Contents{"next\nmore\n", "first entry\n", kMissing, kMissing, kMissing}));
}

TEST(FileRotator, AFailedAgeRotationIsStillOwed) {
  TempDir dir;
  const std::string base = dir / "kestrix.log";
  FakeClock clock;
  auto r = NewFileRotator(base, 1 << 20, 1h, clock.Fn());
  WriteOk(*r, "a\n");
  const TimePoint start = clock.now;
  clock.now += 2h;
  fs::create_directories(base + ".4/blocker");
  EXPECT_TRUE(r->Write("lost\n"));

  // The reopened file looks young again (its modification time is recent), yet the rotation
  // that failed is repeated.
  fs::remove_all(base + ".4");
  clock.now = start;
  WriteOk(*r, "b\n");
  EXPECT_EQ(Files(base), (Contents{"b\n", "a\n", kMissing, kMissing, kMissing}));
}

TEST(FileRotator, CloseAndReopen) {
  TempDir dir;
  const std::string base = dir / "kestrix.log";
  auto r = NewFileRotator(base, 1 << 20, 1h);
  EXPECT_FALSE(r->Close());  // nothing open
  WriteOk(*r, "a\n");
  EXPECT_FALSE(r->Close());
  EXPECT_FALSE(r->Close());
  WriteOk(*r, "b\n");  // continues the existing file
  EXPECT_EQ(ReadFile(base), "a\nb\n");
}

// Lowers the file size limit of the process for the test; writes past it fail with EFBIG
// instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    Set(bytes);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, oldHandler_);
  }
  void Set(rlim_t bytes) {
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  void Lift() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
  sighandler_t oldHandler_;
};

TEST(FileRotator, RefusedWriteLeavesWholeLinesAndResumes) {
  TempDir dir;
  const std::string base = dir / "kestrix.log";
  auto r = NewFileRotator(base, 1 << 20, 1h);
  const std::string entry = std::string(59, 'x') + "\n";
  {
    FileSizeLimit limit(100);
    WriteOk(*r, entry);
    // Only 40 of the 60 bytes fit: the part that got in is cut off again.
    EXPECT_EQ(r->Write(entry), errors::Error("write " + base + ": file too large"));
    EXPECT_EQ(r->Write(entry), errors::Error("write " + base + ": file too large"));
    EXPECT_EQ(ReadFile(base), entry);
    limit.Lift();
    WriteOk(*r, "resumed\n");
  }
  EXPECT_EQ(ReadFile(base), entry + "resumed\n");
}

// A small file system of its own; skipped where the test may not mount one.
class TmpfsMount {
 public:
  explicit TmpfsMount(const std::string& path) : path_(path) {
    fs::create_directory(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST(FileRotator, FullDiskFailsEachEntryAndResumesWhenSpaceReturns) {
  TempDir dir;
  TmpfsMount mnt(dir / "mnt");
  if (!mnt.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string base = dir / "mnt/kestrix.log";
  auto r = NewFileRotator(base, 1 << 20, 1h);
  WriteOk(*r, "first\n");

  // Fill what is left of the file system.
  const std::string filler = dir / "mnt/filler";
  {
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  // Larger than the room left in the file's last block: part of it gets in, then the disk is
  // full.
  const std::string big = std::string(8191, 'b') + "\n";
  const errors::Error full("write " + base + ": no space left on device");
  EXPECT_EQ(r->Write(big), full);
  EXPECT_EQ(r->Write(big), full);
  EXPECT_EQ(ReadFile(base), "first\n");

  fs::remove(filler);
  WriteOk(*r, big);
  WriteOk(*r, "last\n");
  EXPECT_EQ(ReadFile(base), "first\n" + big + "last\n");
}

}  // namespace
}  // namespace kestrix::logger
