// The text exposition checked by Prometheus' own parser and linter.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gather_helper.hpp"
#include "pkg/prom/text_encoder.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the child gets
// this process's environment.
extern char** environ;

namespace kestrix::prom {
namespace {

constexpr const char* kPromtool = "/usr/bin/promtool";
// promtool's exit status when it found lint problems but parsed everything.
constexpr int kLintProblems = 3;

struct ToolRun {
  // Stays -1 when the tool cannot be started or is ended by a signal, a value that matches neither
  // accepted exit status.
  int status = -1;
  std::string output;
};

// Runs `promtool check metrics` with `input` on its standard input.
ToolRun CheckMetrics(const std::string& input) {
  kestrix::testing::TempDir dir;
  // The input is written in full before the child starts and its output is read after it ends, so
  // neither side can block on a full pipe.
  const std::string inPath = dir.Write("input.prom", input);
  const std::string outPath = dir / "output.txt";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added. This one must follow the opening of standard
  // output, so that errors land in the same file.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const char* argv[] = {kPromtool, "check", "metrics", nullptr};
  pid_t pid = 0;
  ToolRun run;
  // posix_spawn returns an error number, not -1, and 0 means the child was started. Its argv
  // parameter is not const, hence the cast.
  if (posix_spawn(&pid, kPromtool, &actions, nullptr, const_cast<char**>(argv), environ) == 0) {
    int status = 0;
    // The exit status is only meaningful for a child that exited by itself, so WIFEXITED is
    // checked first.
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  // Read after waitpid, when the child has finished writing.
  run.output = kestrix::testing::ReadFile(outPath);
  return run;
}

TEST(PromtoolTest, AcceptsARealisticTextExposition) {
  if (access(kPromtool, X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  static const Desc probes("bpftrace_tcp-life_probes_total", "number of attached probes", {});
  static const Desc errors("bpftrace_tcp-life_errors", "bpftrace variable @errors", {});
  static const Desc temp("bpftrace_tcp-life_temp", "bpftrace variable @temp", {});
  static const Desc bytes("bpftrace_tcp-life_bytes", "bpftrace map @bytes", {"key"});
  static const Desc lat("bpftrace_tcp-life_lat", "bpftrace histogram @lat", {});
  static const Desc latBy("bpftrace_tcp-life_lat_by", "bpftrace histogram @lat_by", {"key"});
  static const Desc odd("bpftrace_tcp-life_odd", "help with \\ and\nnewline", {"key"});
  static const Desc stats("bpftrace_tcp-life_stats", "bpftrace stats @stats", {});
  static const Desc statsBy("bpftrace_tcp-life_stats_by", "bpftrace stats @stats_by", {"key"});
  Gathering g = testing::GatherFrom([](Sink& s) {
    (void)s.Emit(probes, ValueType::kGauge, 12, {});
    (void)s.Emit(errors, ValueType::kCounter, 3, {});
    (void)s.Emit(temp, ValueType::kGauge, -0.125, {});
    // The keys put a quote, a backslash, a newline, non-ASCII letters and an empty value through
    // label escaping. The odd gauge adds NaN as a sample value and a help text that needs escaping
    // itself.
    for (std::string_view key :
         {"sshd", "systemd-journal", "curl \"x\"", "a\\b", "line\nbreak", "ünïcödé", ""}) {
      (void)s.Emit(bytes, ValueType::kCounter, 1.5e9, {&key, 1});
      (void)s.Emit(odd, ValueType::kGauge, NAN, {&key, 1});
      (void)s.EmitSummary(statsBy, 7, 1.5e9, {&key, 1});
    }
    (void)s.EmitSummary(stats, 0, 0, {});
    // The counts are cumulative and end at 1234567, the total passed below, so nothing lies above
    // the last bound. The repeated 9 is an empty step between 2 and 4.
    Bucket b[] = {{0, 1}, {1, 4}, {2, 9}, {4, 9}, {1024, 20}, {1048576, 1234567}};
    (void)s.EmitHistogram(lat, 1234567, -1, b, {});
    for (std::string_view key : {"bash", "nginx"}) {
      (void)s.EmitHistogram(latBy, 1234567, -1, b, {&key, 1});
    }
  });
  // Fatal, since a failed gathering would have the tool judge text that is not the one intended.
  ASSERT_FALSE(g.err) << g.err.message();
  std::string text;
  EncodeText(g, EscapingScheme::kUnderscores, text);

  ToolRun run = CheckMetrics(text);
  // A status of -1 fails here too, so a run that never took place cannot pass for want of error
  // text.
  EXPECT_THAT(run.status, ::testing::AnyOf(0, kLintProblems)) << run.output << "\n" << text;
  // Lint hints (such as counters without "_total") are fine; parse errors are not.
  EXPECT_THAT(run.output, ::testing::Not(::testing::HasSubstr("error while"))) << text;
  EXPECT_THAT(run.output, ::testing::Not(::testing::HasSubstr("parsing error"))) << text;
}

}  // namespace
}  // namespace kestrix::prom
