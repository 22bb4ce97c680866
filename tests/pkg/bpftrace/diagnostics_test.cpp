/*
 * Checks how bpftrace's standard error is read, first line by line and then as a stream.
 * ReadDiagnostic sorts one line into error, warning, noise or other and picks out the probe it
 * says was left out. Diagnostics takes the output in pieces of any size through Feed, joins them
 * into lines, rewrites each, passes it to a hook and to standard error, and keeps counts, probe
 * names and the last errors. Finish has to follow the last Feed, since it delivers a line that
 * never got its line feed.
 */
#include "pkg/bpftrace/diagnostics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_bpftrace.hpp"

namespace kestrix::bpftrace {
namespace {

using DiagnosticKind = Diagnostic::Kind;
using ::testing::ElementsAre;

// One line and how it must be read. An empty skipped means that no probe name is expected, even
// where the warning speaks of skipping.
struct StderrLineCase {
  std::string name;
  std::string line;
  DiagnosticKind kind;
  std::optional<std::string> skipped;
  // Compared only when skipped has a value. True goes with "could not attach probe", false with
  // "No matches for".
  bool countedInReport = false;
};

// What bpftrace 0.17, 0.23 and 0.27.1 print on a kernel without kprobes, and around it.
TEST(ReadDiagnostic, TellsErrorsWarningsAndTheProbesLeftOut) {
  // The word ERROR or WARNING counts at the start of the line or after a place such as
  // "x.bt:3:1-6: ", even with a space in the path; after "note: " or inside an excerpt it does
  // not. The memory limit messages are noise despite their first word. "No matches for" names a
  // skipped probe as a warning, but not as an error.
  const std::vector<StderrLineCase> cases = {
      {"0.17 to 0.23 after the report",
       "WARNING: could not attach probe kprobe:vfs_read, skipping.", DiagnosticKind::kWarning,
       "kprobe:vfs_read", true},
      {"a probe with a wildcard",
       "WARNING: could not attach probe uprobe:/bin/bash:readline*, skipping.",
       DiagnosticKind::kWarning, "uprobe:/bin/bash:readline*", true},
      {"0.24 and later before the report",
       "two.bt:2:40-62: WARNING: No matches for kprobe do_nothing_here. Skipping.",
       DiagnosticKind::kWarning, "kprobe do_nothing_here", false},
      {"a warning that leaves nothing out",
       "two.bt:1:39-62: WARNING: do_nothing_here is not traceable (either non-existing, inlined, "
       "or marked as \"notrace\"); attaching to it will likely fail",
       DiagnosticKind::kWarning, std::nullopt},
      {"0.27.1 refusing the probe", "two.bt:1:40-62: ERROR: No matches for kprobe do_nothing_here.",
       DiagnosticKind::kError, std::nullopt},
      {"a syntax error", "syntax.bt:4:1-6: ERROR: syntax error, unexpected end of file",
       DiagnosticKind::kError, std::nullopt},
      {"a place in a folder with a space", "/opt/my scripts/x.bt:3:1-6: ERROR: syntax error",
       DiagnosticKind::kError, std::nullopt},
      {"a word before it that is no place", "note: ERROR: nothing", DiagnosticKind::kOther,
       std::nullopt},
      {"an error without a place", "ERROR: Error attaching probe: kprobe:vfs_read",
       DiagnosticKind::kError, std::nullopt},
      {"0.17's memory limit",
       "ERROR: Unknown error -1: couldn't set RLIMIT_MEMLOCK for bpftrace. If your program is not "
       "loading, you can try \"ulimit -l 8192\" to fix the problem",
       DiagnosticKind::kNoise, std::nullopt},
      {"0.23's memory limit",
       "WARNING: Unknown error -1: couldn't set RLIMIT_MEMLOCK for bpftrace.",
       DiagnosticKind::kNoise, std::nullopt},
      {"the excerpt under a message",
       "tracepoint:syscalls:sys_enter_getppid, kprobe:do_nothing_here { @n = count(); }",
       DiagnosticKind::kOther, std::nullopt},
      {"an excerpt that holds the word", "BEGIN { printf(\"ERROR: %d\\n\", 1); }",
       DiagnosticKind::kOther, std::nullopt},
      {"the marker under it", "                                      ~~~~~~~~~~~~~~~~~~~~~~~",
       DiagnosticKind::kOther, std::nullopt},
      {"how the attach went",
       "create_probe_event: open(/sys/kernel/debug/tracing/kprobe_events): No such file or "
       "directory",
       DiagnosticKind::kOther, std::nullopt},
      {"a skip with no probe named", "WARNING: could not attach probe , skipping.",
       DiagnosticKind::kWarning, std::nullopt, true},
      {"an empty line", "", DiagnosticKind::kOther, std::nullopt},
  };
  for (const StderrLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Diagnostic d = ReadDiagnostic(c.line);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.line, c.line);
    EXPECT_EQ(d.skippedProbe ? std::optional<std::string>(*d.skippedProbe) : std::nullopt,
              c.skipped);
    if (c.skipped) {
      EXPECT_EQ(d.countedInReport, c.countedInReport);
    }
  }
}

TEST(Diagnostics, HearsWholeLinesRewrittenAndKeepsWhatTheEndNeeds) {
  testing::StderrCapture err;
  std::vector<std::string> heard;
  Diagnostics d({.rewrite =
                     [](std::string_view line) {
                       std::string out(line);
                       // The path is 14 characters long, the count replaced below. A line without
                       // it passes through unchanged.
                       if (size_t at = out.find("/tmp/copy/x.bt"); at != std::string::npos) {
                         out.replace(at, 14, "/opt/x.bt");
                       }
                       return out;
                     },
                 .hook = [&](const Diagnostic& line) { heard.emplace_back(line.line); }});
  // Lines cut anywhere between reads, a carriage return before a line feed, and a last line
  // without one.
  d.Feed("/tmp/copy/x.bt:1:1-2: ERROR: first\nWARNING: could not attach probe kp");
  // Completes the "kp" left by the read before into "kprobe:a". The carriage return must not show
  // in the line heard.
  d.Feed("robe:a, skipping.\r\nWARNING: No matches for kprobe b. Skipping.\n");
  d.Feed("ERROR: second\nERROR: third\nERROR: fourth");
  // The fourth error has no line feed yet, so it is held back until Finish and five of the six
  // lines have been heard.
  EXPECT_EQ(heard.size(), 5u);
  d.Finish();
  EXPECT_THAT(heard, ElementsAre("/opt/x.bt:1:1-2: ERROR: first",
                                 "WARNING: could not attach probe kprobe:a, skipping.",
                                 "WARNING: No matches for kprobe b. Skipping.", "ERROR: second",
                                 "ERROR: third", "ERROR: fourth"));
  EXPECT_EQ(d.SkippedCount(), 2);
  // Both warnings leave a probe out, but only the "could not attach" one is counted in the report.
  EXPECT_EQ(d.SkippedInReport(), 1);
  EXPECT_THAT(d.Skipped(), ElementsAre("kprobe:a", "kprobe b"));
  // The last few errors, for the account of the child's end.
  EXPECT_THAT(d.LastErrors(), ElementsAre("ERROR: second", "ERROR: third", "ERROR: fourth"));
  // The text starts with a colon and is empty without errors, so it can be appended to a sentence
  // as it is.
  EXPECT_EQ(ErrorsText(d.LastErrors()), ": ERROR: second; ERROR: third; ERROR: fourth");
  EXPECT_EQ(ErrorsText({}), "");
  // Standard error gets every line, rewritten too.
  EXPECT_EQ(err.Text(),
            "/opt/x.bt:1:1-2: ERROR: first\nWARNING: could not attach probe kprobe:a, skipping.\n"
            "WARNING: No matches for kprobe b. Skipping.\nERROR: second\nERROR: third\n"
            "ERROR: fourth\n");
}

TEST(Diagnostics, ALongLineIsCutAndTheNextOneReadWhole) {
  testing::StderrCapture err;
  std::vector<std::string> heard;
  Diagnostics d({.hook = [&](const Diagnostic& line) { heard.emplace_back(line.line); }});
  // Three times the limit, and it must be at least 5000 bytes long, or the second substr below
  // would throw.
  const std::string huge(kMaxDiagnosticBytes * 3, 'x');
  d.Feed("ERROR: " + huge.substr(0, 5000));
  d.Feed(huge.substr(5000) + "\nERROR: next\n");
  // Two lines and no more: the part beyond the limit is dropped and not heard as a line of its
  // own, even though it arrives in a later piece.
  ASSERT_EQ(heard.size(), 2u);
  // The limit covers the whole line, with "ERROR: " included.
  EXPECT_EQ(heard[0].size(), kMaxDiagnosticBytes);
  EXPECT_EQ(heard[1], "ERROR: next");
}

TEST(Diagnostics, KeepsTheFirstLeftOutProbesByNameAndCountsThemAll) {
  testing::StderrCapture err;
  // Neither a rewrite nor a hook is given; both can be left out.
  Diagnostics d({});
  std::string lines;
  for (size_t i = 0; i < kKeptSkipped + 50; ++i) {
    lines += "WARNING: could not attach probe kprobe:f" + std::to_string(i) + ", skipping.\n";
  }
  d.Feed(lines);
  // The count goes on past the limit on names, so it can be larger than the list: 50 probes here
  // are counted without being named.
  EXPECT_EQ(d.SkippedCount(), static_cast<int64_t>(kKeptSkipped + 50));
  EXPECT_EQ(d.Skipped().size(), kKeptSkipped);
  // The names kept are the earliest, not the latest, unlike the errors, of which the last ones
  // stay.
  EXPECT_EQ(d.Skipped().front(), "kprobe:f0");
}

}  // namespace
}  // namespace kestrix::bpftrace
