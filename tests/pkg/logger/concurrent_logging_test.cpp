// Many threads logging through the levelled logger into a small rotating file: every line lands
// whole, exactly once, in order per thread.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "formatter/formatter.hpp"
#include "pkg/logger/filerotator.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/logger/logger_test_support.hpp"
#include "support/temp_dir.hpp"

namespace kestrix::logger {
namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 250;
constexpr int kLines = kThreads * kLinesPerThread;

TEST(ConcurrentLogging, EveryLineWholeInExactlyOneFile) {
  testing::LoggerGuard guard;
  testing::TimeZoneGuard tz("UTC0");
  kestrix::testing::TempDir dir;
  const std::string base = dir / "kestrix.log";

  // The longest line this test logs: nine sub-second digits.
  Entry longest{.time = TimePoint(1'700'000'000'123'456'789ns),
                .level = Level::kInfo,
                .message = "thread 00 line 0000",
                .fields = {},
                .reportCaller = true,
                .caller = Caller{__FILE__, 99999}};
  const size_t maxLine = formatter::Formatter{}.Format(longest).size();
  // A file is rotated only once it holds more than the limit, so with all lines fitting in five
  // limits at most four rotations happen and nothing is deleted.
  const int64_t maxSize = static_cast<int64_t>(kLines * maxLine / 4);

  Init(NewFileRotator(base, maxSize, 1h), std::make_unique<formatter::Formatter>(), "info");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLinesPerThread; ++i) Infof("thread {:02} line {:04}", t, i);
    });
  }
  for (std::thread& th : threads) th.join();

  const std::regex shape(R"(\[INFO\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z  )"
                         R"(\[[^\]]+:\d+\]:  thread (\d\d) line (\d{4}))");
  std::map<int, int> next;  // per thread, the line number expected next
  int seen = 0;
  int files = 0;
  // From the oldest file to the newest.
  for (int n = FileRotator::kKeepFiles - 1; n >= 0; --n) {
    const std::string path = n == 0 ? base : base + "." + std::to_string(n);
    const std::string text = kestrix::testing::ReadFile(path);
    if (text.empty()) continue;
    ++files;
    ASSERT_EQ(text.back(), '\n') << path;
    for (const std::string& line : testing::SplitLines(text)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << path << ": " << line;
      const int t = std::stoi(m[2].str());
      const int i = std::stoi(m[3].str());
      EXPECT_EQ(i, next[t]) << "thread " << t << " in " << path;
      next[t] = i + 1;
      ++seen;
    }
  }
  EXPECT_EQ(seen, kLines);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLinesPerThread) << "thread " << t;
  EXPECT_GE(files, 3);  // the limit was passed several times while the threads raced
}

}  // namespace
}  // namespace kestrix::logger
