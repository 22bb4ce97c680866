// Running a child within a time bound: what is read of which stream, how the child ended, that
// one outrunning the bound or writing too much is killed (the latter without waiting the bound
// out), and why a child could not be started.
#include "pkg/sys/run_bounded.hpp"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "pkg/sys/spawn.hpp"

namespace kestrix::sys {
namespace {

using namespace std::chrono_literals;

// Where this process's own standard error goes, as a child that shares it sees it.
std::string OwnStderr() {
  char target[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/fd/2", target, sizeof target);
  return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n)) + "\n";
}

TEST(RunBounded, ReadsTheCapturedStreamAndTellsHowTheChildEnded) {
  // A bound that none of the quick cases comes near: one that returns before it has passed did
  // not wait it out.
  constexpr std::chrono::milliseconds kLong = 30s;
  constexpr std::chrono::milliseconds kShort = 200ms;
  const struct {
    const char* name;
    std::string path;  // the program; a shell runs `script`
    const char* script;
    Captured captured;
    size_t maxBytes;
    Excess excess;
    bool killWithParent;
    std::chrono::milliseconds limit;
    const char* error;  // the run's error; null when it runs
    std::string output;
    bool tooMuch, closed;
    std::optional<std::string> end;  // EndText of how it ended; none when it was killed
  } cases[] = {
      {"exits 0", "/bin/sh", "printf hello", Captured::kStdout, 100, Excess::kKill, false, kLong,
       nullptr, "hello", false, true, ""},
      {"exits 3", "/bin/sh", "printf out; exit 3", Captured::kStdout, 100, Excess::kKill, false,
       kLong, nullptr, "out", false, true, "exit status 3"},
      {"exits 3 behind setpriv", "/bin/sh", "printf out; exit 3", Captured::kStdout, 100,
       Excess::kKill, true, kLong, nullptr, "out", false, true, "exit status 3"},
      {"killed by a signal", "/bin/sh", "printf out; kill -TERM $$", Captured::kStdout, 100,
       Excess::kKill, false, kLong, nullptr, "out", false, true, "signal: terminated"},
      {"says nothing in time", "/bin/sh", "exec sleep 30", Captured::kStdout, 100, Excess::kKill,
       false, kShort, nullptr, "", false, false, std::nullopt},
      {"closes its output but keeps running", "/bin/sh", "printf out; exec >&-; exec sleep 30",
       Captured::kStdout, 100, Excess::kKill, false, kShort, nullptr, "out", false, true,
       std::nullopt},
      {"writes more than the cap", "/bin/sh", "exec yes", Captured::kStdout, 5, Excess::kKill,
       false, kLong, nullptr, "y\ny\ny", true, false, std::nullopt},
      // More than a pipe holds: a child left unread past the cap would block until the bound.
      {"writes more than the cap, which is dropped", "/bin/sh", "head -c 1000000 /dev/zero",
       Captured::kStdout, 0, Excess::kDrop, false, kLong, nullptr, "", true, true, ""},
      {"standard error is the exporter's own", "/bin/sh", "readlink /proc/$$/fd/2",
       Captured::kStdout, 4096, Excess::kKill, false, kLong, nullptr, OwnStderr(), false, true, ""},
      {"captures standard error, standard output on /dev/null", "/bin/sh",
       "echo out; t=$(readlink /proc/$$/fd/1); echo \"$t\" >&2", Captured::kStderr, 100,
       Excess::kKill, false, kLong, nullptr, "/dev/null\n", false, true, ""},
      {"cannot be started", "/nonexistent/program", "", Captured::kStdout, 100, Excess::kKill,
       false, kLong, "fork/exec /nonexistent/program: no such file or directory", "", false, false,
       std::nullopt},
      {"cannot be started behind setpriv", "/nonexistent/program", "", Captured::kStdout, 100,
       Excess::kKill, true, kLong, "fork/exec /nonexistent/program: no such file or directory", "",
       false, false, std::nullopt},
      {"a bare name is looked up in PATH", "sh", "printf found", Captured::kStdout, 100,
       Excess::kKill, false, kLong, nullptr, "found", false, true, ""},
      {"is not in PATH", "no-such-program-anywhere", "", Captured::kStdout, 100, Excess::kKill,
       false, kLong, R"(exec: "no-such-program-anywhere": executable file not found in $PATH)", "",
       false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    errors::Result<BoundedRun> run = RunBounded({.path = c.path,
                                                 .args = {"sh", "-c", c.script},
                                                 .captured = c.captured,
                                                 .maxBytes = c.maxBytes,
                                                 .excess = c.excess,
                                                 .killWithParent = c.killWithParent},
                                                c.limit);
    if (c.error != nullptr) {
      ASSERT_FALSE(run.ok());
      EXPECT_EQ(run.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(run.ok()) << run.error().message();
    EXPECT_EQ(run.value().output, c.output);
    EXPECT_EQ(run.value().tooMuch, c.tooMuch);
    EXPECT_EQ(run.value().closed, c.closed);
    ASSERT_EQ(run.value().end.has_value(), c.end.has_value());
    if (c.end) {
      EXPECT_EQ(EndText(*run.value().end), *c.end);
    }
    if (c.limit == kLong) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, kLong);
    }
  }
}

}  // namespace
}  // namespace kestrix::sys
