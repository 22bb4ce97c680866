// Reading a file that configuration names: what is read, what is refused without waiting (a
// named pipe, with or without a writer, a device, a socket, a folder), and the size limit.
#include "pkg/sys/read_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "pkg/sys/open_file.hpp"
#include "support/temp_dir.hpp"

namespace kestrix::sys {
namespace {

constexpr size_t kLimit = 100;

TEST(ReadRegularFile, ReadsRegularFilesUpToTheLimitAndRefusesTheRest) {
  kestrix::testing::TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string fedFifo = dir / "fed-fifo";
  ASSERT_EQ(::mkfifo(fedFifo.c_str(), 0600), 0);
  // A writer with data waiting: the pipe would be read if it were opened at all.
  int reader = ::open(fedFifo.c_str(), O_RDONLY | O_NONBLOCK);
  int writer = ::open(fedFifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "data", 4), 4);
  const std::string socketPath = dir / "socket";
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string link = dir / "zero";
  std::filesystem::create_symlink("/dev/zero", link);

  const struct {
    std::string name;
    std::string path;
    std::string want;  // the contents, or the error after "<op> <path>: "
    bool ok;
  } cases[] = {
      {"a file", dir.Write("a", "hello\n"), "hello\n", true},
      {"an empty file", dir.Write("empty", ""), "", true},
      {"a file at the limit", dir.Write("full", std::string(kLimit, 'x')), std::string(kLimit, 'x'),
       true},
      {"a file over the limit", dir.Write("over", std::string(kLimit + 1, 'x')),
       "read {}: larger than 100 bytes", false},
      {"a named pipe without a writer", fifo, "open {}: is a named pipe, not a regular file",
       false},
      {"a named pipe with data in it", fedFifo, "open {}: is a named pipe, not a regular file",
       false},
      {"a socket", socketPath, "open {}: is a socket, not a regular file", false},
      {"a link to /dev/zero", link, "open {}: is a character device, not a regular file", false},
      {"a folder", dir.path(), "open {}: Is a directory", false},
      {"nothing", dir / "missing", "open {}: No such file or directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Result<std::string> read = ReadRegularFile(c.path, kLimit);
    ASSERT_EQ(read.ok(), c.ok) << (read.ok() ? "read" : read.error().message());
    if (c.ok) {
      EXPECT_EQ(read.value(), c.want);
    } else {
      EXPECT_EQ(read.error().message(), fmt::format(fmt::runtime(c.want), c.path));
    }
  }
  for (int fd : {reader, writer, sock}) ::close(fd);
}

TEST(ReadRegularFile, ReadsFilesThatTellNoSize) {
  // /proc says 0 bytes for its files, and has more.
  errors::Result<std::string> status = ReadRegularFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_NE(status.value().find("Pid:"), std::string::npos);
}

TEST(OpenFile, TakesTheKindsAskedForAndReturnsABlockingDescriptor) {
  kestrix::testing::TempDir dir;
  errors::Result<UniqueFd> devNull = OpenFile("/dev/null", O_WRONLY, kRegularFile);
  ASSERT_FALSE(devNull.ok());
  EXPECT_EQ(devNull.error().message(), "open /dev/null: is a character device, not a regular file");

  devNull = OpenFile("/dev/null", O_WRONLY, kRegularFile | kCharacterDevice);
  ASSERT_TRUE(devNull.ok()) << devNull.error().message();
  EXPECT_EQ(::fcntl(devNull.value().get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(devNull.value().get(), F_GETFD) & FD_CLOEXEC, 0);

  // A file it creates, with the mode given.
  const std::string made = dir / "made";
  errors::Result<UniqueFd> created = OpenFile(made, O_WRONLY | O_CREAT, kRegularFile, 0600);
  ASSERT_TRUE(created.ok()) << created.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  int err = -1;
  errors::Result<UniqueFd> missing = OpenFile(dir / "missing", O_RDONLY, kRegularFile, 0, &err);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(err, ENOENT);
  errors::Result<UniqueFd> refused = OpenFile("/dev/null", O_RDONLY, kRegularFile, 0, &err);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(err, 0);  // a refusal of the kind, not a failure of the system
}

}  // namespace
}  // namespace kestrix::sys
