// The levelled logger: threshold, early state, write failures, LogOutput and Init.
#include "pkg/logger/logger.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "formatter/formatter.hpp"
#include "pkg/logger/filerotator.hpp"
#include "pkg/logger/logger_test_support.hpp"
#include "pkg/logger/output.hpp"
#include "support/temp_dir.hpp"

namespace {

// Counts how often a value of it is formatted into a message.
struct Counted {
  // One counter for the whole process, so a test sets it back to 0 before counting.
  static inline int formatted = 0;
};

}  // namespace

// The specialisation has to be seen before the first log call that formats a Counted, so it stands
// in the global namespace ahead of the tests. Inheriting from the string_view formatter supplies
// parse, which handles the "{}" placeholder.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const Counted&, Ctx& ctx) const {
    // Runs when the message text is built, not when the argument is passed, so an unchanged count
    // proves that a filtered entry never had its message built.
    ++Counted::formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace kestrix::logger {
namespace {

using kestrix::testing::ReadFile;
using kestrix::testing::TempDir;
using testing::FdCapture;
using testing::LoggerGuard;
using testing::SplitLines;

// A formatter that counts the entries it is asked to format.
class CountingFormatter : public EntryFormatter {
 public:
  // The logger takes over the formatter through a unique_ptr, so the count lives in the test,
  // where it can still be read after the handover.
  explicit CountingFormatter(int& count) : count_(count) {}
  std::string Format(const Entry& entry) override {
    ++count_;
    // Level and fields are left out, which is why an entry logged with the field k=v is expected
    // as plain "with fields\n".
    return std::string(entry.message) + "\n";
  }

 private:
  int& count_;
};

// Two counters separate two costs: CountingFormatter counts entries that reach the formatter,
// Counted counts messages that get built. Below the threshold both must stay at 0.
TEST(LoggerThreshold, EntriesBelowAreNeitherFormattedNorBuilt) {
  LoggerGuard guard;
  auto writes = guard.CaptureInMemory();
  int formatted = 0;
  Default().SetFormatter(std::make_unique<CountingFormatter>(formatted));
  Default().SetLevel(Level::kWarning);
  Counted::formatted = 0;

  Infof("value {}", Counted{});
  Debugf("value {}", Counted{});
  // Printf has no level in its name; at threshold warning it must be dropped like Infof.
  Printf("value {}", Counted{});
  Info("info");
  Debug("debug");
  WithFields({{"k", std::string("v")}}).Info("with fields");
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(Counted::formatted, 0);
  EXPECT_TRUE(writes->calls.empty());

  Warnf("value {}", Counted{});
  Errorf("value {}", Counted{});
  WithFields({{"k", std::string("v")}}).Error("with fields");
  // Three entries pass the threshold, but the WithFields one has no Counted argument, hence 3 here
  // and 2 below.
  EXPECT_EQ(formatted, 3);
  EXPECT_EQ(Counted::formatted, 2);
  EXPECT_EQ(writes->calls,
            (std::vector<std::string>{"value counted\n", "value counted\n", "with fields\n"}));
}

// A smaller number means a more severe level, and an entry passes when its level's number is not
// above the threshold's. At threshold warning, error and warning pass while info and debug do not.
TEST(LoggerThreshold, EachLevelAgainstEachThreshold) {
  LoggerGuard guard;
  const std::vector<Level> levels = {Level::kError, Level::kWarning, Level::kInfo, Level::kDebug};
  for (Level threshold : levels) {
    Default().SetLevel(threshold);
    for (Level level : levels) {
      EXPECT_EQ(Default().Enabled(level), static_cast<int>(level) <= static_cast<int>(threshold))
          << LevelName(level) << " at threshold " << LevelName(threshold);
    }
  }
}

// Level and formatter are first moved away from the defaults, so the test fails if InitDefaultLog
// leaves either as it was. The in-memory output must survive the call.
TEST(LoggerEarlyState, InitDefaultLogRestoresInfoAndTheTextFormat) {
  LoggerGuard guard;
  auto writes = guard.CaptureInMemory();
  Default().SetLevel(Level::kDebug);
  int formatted = 0;
  Default().SetFormatter(std::make_unique<CountingFormatter>(formatted));

  std::string stderrText;
  {
    // The early format picks its form from standard error, here a file: the plain form.
    FdCapture capture(STDERR_FILENO);
    InitDefaultLog();
    EXPECT_EQ(Default().GetLevel(), Level::kInfo);
    // Would pass at the debug level set earlier, so its absence from the writes shows that info is
    // really in force.
    Debug("dropped");
    Info("Setting up logging...");
    WithFields({{"error", errors::Error("no such file")}}).Error("Failed");
    stderrText = capture.Finish();
  }
  // Still 0 after two logged entries: the counting formatter was replaced, not merely wrapped.
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(stderrText, "");  // the output is memory, not standard error
  // Values with spaces are quoted, while the single word Failed stays bare.
  EXPECT_EQ(writes->calls, (std::vector<std::string>{
                               "level=info msg=\"Setting up logging...\"\n",
                               "level=error msg=Failed error=\"no such file\"\n",
                           }));
}

// A failed write costs that one entry: it is reported on standard error and not retried, so once
// the failure is lifted only "third" arrives.
TEST(LoggerWriteFailure, OneLineOnStandardErrorPerLostEntry) {
  LoggerGuard guard;
  auto writes = guard.CaptureInMemory();
  writes->fail = errors::Error("write /var/log/k.log: no space left on device");

  FdCapture capture(STDERR_FILENO);
  Info("first");
  Warn("second");
  writes->fail.reset();
  Info("third");
  EXPECT_EQ(capture.Finish(),
            "Failed to write to log, write /var/log/k.log: no space left on device\n"
            "Failed to write to log, write /var/log/k.log: no space left on device\n");
  EXPECT_EQ(writes->calls, std::vector<std::string>{"level=info msg=third\n"});
}

// LogOutput adds no newline of its own, so the two texts run together on standard output. In the
// log entry the caller's newline shows up as an escaped \n inside the quotes.
TEST(LogOutput, StandardOutputExactAndLoggedAtInfo) {
  LoggerGuard guard;
  auto writes = guard.CaptureInMemory();

  FdCapture capture(STDOUT_FILENO);
  LogOutput("Shutting down server...");
  LogOutput("Listening on {}:{}\n", "127.0.0.1", 8080);
  EXPECT_EQ(capture.Finish(), "Shutting down server...Listening on 127.0.0.1:8080\n");
  EXPECT_EQ(writes->calls, (std::vector<std::string>{
                               "level=info msg=\"Shutting down server...\"\n",
                               "level=info msg=\"Listening on 127.0.0.1:8080\\n\"\n",
                           }));
}

// The threshold governs the log entry alone; the text for standard output is printed regardless.
TEST(LogOutput, StandardOutputEvenWhenInfoIsFiltered) {
  LoggerGuard guard;
  auto writes = guard.CaptureInMemory();
  Default().SetLevel(Level::kWarning);

  FdCapture capture(STDOUT_FILENO);
  LogOutput("Shutting down server...");
  EXPECT_EQ(capture.Finish(), "Shutting down server...");
  EXPECT_TRUE(writes->calls.empty());
}

// Puts a backslash before each regex metacharacter so that a path matches literally: "a.cpp"
// becomes "a\.cpp", which no longer matches "a_cpp".
std::string RegexEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(R"(.^$|()[]{}*+?\)").find(c) != std::string_view::npos)
      out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The log line format as Init installs it, for one entry at `level` with `message`.
std::string LinePattern(std::string_view level, std::string_view file, std::string_view message) {
  // fmt turns doubled braces into single ones, so \d{{4}} reaches the regex as \d{4}. The three
  // arguments go in unescaped and act as patterns; literal text with metacharacters needs
  // RegexEscape first.
  return fmt::format(
      R"(\[{}\] \d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)  \[{}:\d+\]:  {})", level,
      file, message);
}

// Case is ignored but spaces are not trimmed, and "warn" is the accepted spelling: "warning" ends
// at the same level yet counts as unknown, and so does "error".
TEST(LoggerInit, LevelTable) {
  struct Case {
    std::string configured;
    Level want;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"debug", Level::kDebug, false},    {"DEBUG", Level::kDebug, false},
      {"info", Level::kInfo, false},      {"Info", Level::kInfo, false},
      {"INFO", Level::kInfo, false},      {"warn", Level::kWarning, false},
      {"WaRn", Level::kWarning, false},   {"warning", Level::kWarning, true},
      {"Warning", Level::kWarning, true}, {"error", Level::kWarning, true},
      {"", Level::kWarning, true},        {" debug", Level::kWarning, true},
      {"debug ", Level::kWarning, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("level \"" + c.configured + "\"");
    LoggerGuard guard;
    TempDir dir;
    const std::string path = dir / "kestrix.log";
    FdCapture stderrCapture(STDERR_FILENO);
    Init(NewFileRotator(path, 1 << 20, std::chrono::hours(1)),
         std::make_unique<formatter::Formatter>(), c.configured);
    EXPECT_EQ(Default().GetLevel(), c.want);
    // Even the complaints about an unknown level stay off standard error, so the rotator must
    // already be the output when Init logs them.
    EXPECT_EQ(stderrCapture.Finish(), "");

    std::vector<std::string> lines = SplitLines(ReadFile(path));
    if (!c.warns) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    // The warning quotes the configured level in lower case, so "Warning" is reported as
    // "warning". The text enters the pattern unescaped, which works while the table's unknown
    // levels hold nothing but letters and spaces.
    std::string lowered = c.configured;
    for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ASSERT_EQ(lines.size(), 2u);
    // Both warnings name Init's own statement as their caller.
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(LinePattern("WARNING", R"(\S*src/pkg/logger/logger\.cpp)",
                               "unknown log level: " + lowered + ", use default level: warn"))))
        << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(LinePattern("WARNING", R"(\S*src/pkg/logger/logger\.cpp)",
                                         R"(support level is \[debug,info,warn\])"))))
        << lines[1];
  }
}

TEST(LoggerInit, WithRotatorWritesOnlyToTheFileWithCaller) {
  LoggerGuard guard;
  TempDir dir;
  const std::string path = dir / "sub/kestrix.log";
  FdCapture stderrCapture(STDERR_FILENO);
  Init(NewFileRotator(path, 1 << 20, std::chrono::hours(1)),
       std::make_unique<formatter::Formatter>(), "debug");

  // Holds the number of the Debugf line directly below; anything inserted between the two breaks
  // the caller check.
  const int line = __LINE__ + 1;
  Debugf("debug {}", 1);
  WithFields({{"method", std::string("GET")}, {"error", errors::Error("gone")}}).Error("failed");
  EXPECT_EQ(stderrCapture.Finish(), "");

  std::vector<std::string> lines = SplitLines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0],
                               std::regex(LinePattern("DEBUG", RegexEscape(__FILE__), "debug 1"))))
      << lines[0];
  EXPECT_NE(lines[0].find(fmt::format("{}:{}]", __FILE__, line)), std::string::npos) << lines[0];
  // Fields stand between the caller and the message. The error field must not appear there,
  // although it was passed along with method.
  EXPECT_NE(lines[1].find("]: method=GET  failed"), std::string::npos) << lines[1];
}

// With a null rotator and formatter, Init leaves the output and the text format alone. The unknown
// level "verbose" sets the threshold to warning, which still lets the two warnings about it
// through to memory.
TEST(LoggerInit, WithoutRotatorOnlyTheThresholdChanges) {
  LoggerGuard guard;
  auto writes = guard.CaptureInMemory();

  Init(nullptr, nullptr, "debug");
  EXPECT_EQ(Default().GetLevel(), Level::kDebug);
  Debug("kept");
  Init(nullptr, nullptr, "verbose");
  EXPECT_EQ(Default().GetLevel(), Level::kWarning);
  EXPECT_EQ(writes->calls, (std::vector<std::string>{
                               "level=debug msg=kept\n",
                               "level=warning msg=\"unknown log level: verbose, use default "
                               "level: warn\"\n",
                               "level=warning msg=\"support level is [debug,info,warn]\"\n",
                           }));
}

// Neither NewFileRotator nor Init reports the bad path; each entry's write tries the open again
// and fails on its own. The path is empty, so nothing stands between "open " and the colon.
TEST(LoggerInit, EmptyLogPathFailsEveryEntry) {
  LoggerGuard guard;
  FdCapture stderrCapture(STDERR_FILENO);
  Init(NewFileRotator("", 1 << 20, std::chrono::hours(1)), std::make_unique<formatter::Formatter>(),
       "info");
  Info("one");
  Info("two");
  EXPECT_EQ(stderrCapture.Finish(),
            "Failed to write to log, open : no such file or directory\n"
            "Failed to write to log, open : no such file or directory\n");
}

TEST(LoggerInit, UnwritableDirectoryFailsEachEntryOnce) {
  LoggerGuard guard;
  TempDir dir;
  // A regular file where the log directory should be: not even root can create below it.
  kestrix::testing::WriteFile(dir / "notadir", "x");
  const std::string path = dir / "notadir/kestrix.log";
  FdCapture stderrCapture(STDERR_FILENO);
  Init(NewFileRotator(path, 1 << 20, std::chrono::hours(1)),
       std::make_unique<formatter::Formatter>(), "info");
  Info("one");
  Warn("two");
  // Dropped by the threshold before any write is tried, so three calls give two failure lines.
  Debug("filtered");
  const std::string want = "Failed to write to log, stat " + path + ": not a directory\n";
  EXPECT_EQ(stderrCapture.Finish(), want + want);
}

}  // namespace
}  // namespace kestrix::logger
