#include "pkg/bpftrace/line_reader.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/fake_bpftrace.hpp"
#include "support/test_pipe.hpp"

namespace kestrix::bpftrace {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Reads every line until the end of the output.
std::vector<std::string> ReadAll(LineReader& reader) {
  std::vector<std::string> lines;
  for (;;) {
    LineRead r = reader.ReadLine(milliseconds(5000));
    if (r.status != LineRead::kLine) {
      EXPECT_EQ(r.status, LineRead::kEnd);
      return lines;
    }
    lines.emplace_back(r.line);
  }
}

struct SplitCase {
  std::string name;
  std::string input;
  std::vector<std::string> lines;
};

class LineSplitting : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitting, SplitsAtLineFeeds) {
  const SplitCase& c = GetParam();
  TestPipe pipe;
  LineReader reader(sys::UniqueFd(pipe.readFd));
  pipe.Write(c.input);
  pipe.CloseWriter();
  EXPECT_THAT(ReadAll(reader), ElementsAreArray(c.lines));
  // The end stays the end.
  EXPECT_EQ(reader.ReadLine(milliseconds(10)).status, LineRead::kEnd);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineSplitting,
    ::testing::Values(SplitCase{"Empty", "", {}}, SplitCase{"TwoLines", "a\nb\n", {"a", "b"}},
                      SplitCase{"LastLineWithoutFeed", "a\nb", {"a", "b"}},
                      SplitCase{"CarriageReturnBeforeFeedDropped", "a\r\nb\r\n", {"a", "b"}},
                      SplitCase{"CarriageReturnOfLastLineDropped", "a\r", {"a"}},
                      SplitCase{"CarriageReturnInsideKept", "a\rb\n", {"a\rb"}},
                      SplitCase{"EmptyLines", "\n\n", {"", ""}},
                      SplitCase{"OnlyCarriageReturn", "\r\n", {""}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

TEST(LineReader, LinesAcrossManyBlocks) {
  // Lines of many lengths, some longer than one read block, so that lines straddle reads and
  // the buffer is compacted and grown along the way.
  std::vector<std::string> want;
  for (size_t i = 0; i < 200; ++i) want.push_back(std::string(i * 37 % 5000, 'a' + i % 26));
  want.push_back(std::string(3 * kReadBlockBytes + 17, 'z'));
  want.push_back("tail");
  std::string input;
  for (const std::string& line : want) input += line + "\n";

  TestPipe pipe;
  LineReader reader(sys::UniqueFd(pipe.readFd));
  std::thread writer([&] {
    pipe.Write(input);
    pipe.CloseWriter();
  });
  std::vector<std::string> got = ReadAll(reader);
  writer.join();
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST(LineReader, SmallReadBlocks) {
  // A block of a few bytes makes every line straddle reads; the lines come out the same, and
  // the line limit still holds.
  for (size_t block : {size_t{1}, size_t{3}, size_t{7}}) {
    SCOPED_TRACE(block);
    TestPipe pipe;
    LineReader reader(sys::UniqueFd(pipe.readFd), -1, 12, block);
    pipe.Write("alpha\r\nbeta\n" + std::string(20, 'x') + "\n\ngamma-delta\nend");
    pipe.CloseWriter();
    EXPECT_THAT(ReadAll(reader), ElementsAreArray(std::vector<std::string>{"alpha", "beta", "",
                                                                           "gamma-delta", "end"}));
  }
}

struct LongLineCase {
  std::string name;
  std::vector<std::string> writes;  // written one after the other, with pauses between
  std::vector<std::string> lines;
  bool reported;
};

class OverlongLines : public ::testing::TestWithParam<LongLineCase> {};

TEST_P(OverlongLines, AreSkippedAndReadingGoesOn) {
  const LongLineCase& c = GetParam();
  testing::StderrCapture err;
  TestPipe pipe;
  LineReader reader(sys::UniqueFd(pipe.readFd), -1, /*maxLineBytes=*/10);
  std::thread writer([&] {
    for (const std::string& w : c.writes) {
      pipe.Write(w);
      std::this_thread::sleep_for(milliseconds(5));
    }
    pipe.CloseWriter();
  });
  std::vector<std::string> got = ReadAll(reader);
  writer.join();
  EXPECT_THAT(got, ElementsAreArray(c.lines));
  if (c.reported) {
    EXPECT_THAT(err.Text(), HasSubstr("bpftrace output line longer than 10 bytes skipped"));
  } else {
    EXPECT_EQ(err.Text(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverlongLines,
    ::testing::Values(
        LongLineCase{"ExactlyTheLimit", {"0123456789\nnext\n"}, {"0123456789", "next"}, false},
        LongLineCase{"CarriageReturnCounts", {"0123456789\r\nnext\n"}, {"next"}, true},
        LongLineCase{"OneByteOver", {"short\n0123456789a\nnext\n"}, {"short", "next"}, true},
        LongLineCase{"OverAcrossReads", {"0123", "456789", "abcdef", "gh\nnext\n"}, {"next"}, true},
        LongLineCase{"OverAtTheEnd", {"short\n0123456789abc"}, {"short"}, true},
        LongLineCase{"TwoInARow", {"0123456789a\n0123456789b\nok\n"}, {"ok"}, true}),
    [](const ::testing::TestParamInfo<LongLineCase>& info) { return info.param.name; });

TEST(LineReader, TakesLinesUpToSixtyFourMebibytes) {
  // The real limit: a line of exactly kMaxLineBytes is delivered whole, one byte more is
  // skipped, and the line after it is read.
  static_assert(kMaxLineBytes >= size_t{64} * 1024 * 1024);
  testing::StderrCapture err;
  TestPipe pipe;
  LineReader reader(sys::UniqueFd(pipe.readFd));
  std::thread writer([&] {
    std::string line(kMaxLineBytes, 'a');
    pipe.Write(line);
    pipe.Write("\n");
    line.push_back('b');
    pipe.Write(line);
    pipe.Write("\nafter\n");
    pipe.CloseWriter();
  });
  LineRead first = reader.ReadLine(milliseconds(10000));
  ASSERT_EQ(first.status, LineRead::kLine);
  EXPECT_EQ(first.line.size(), kMaxLineBytes);
  EXPECT_EQ(first.line.find_first_not_of('a'), std::string_view::npos);
  LineRead second = reader.ReadLine(milliseconds(10000));
  ASSERT_EQ(second.status, LineRead::kLine);
  EXPECT_EQ(second.line, "after");
  EXPECT_EQ(reader.ReadLine(milliseconds(10000)).status, LineRead::kEnd);
  writer.join();
  EXPECT_THAT(err.Text(), HasSubstr("bpftrace output line longer than 67108864 bytes skipped"));
}

TEST(LineReader, BoundedWaitTimesOutAndResumes) {
  TestPipe pipe;
  LineReader reader(sys::UniqueFd(pipe.readFd));
  EXPECT_EQ(reader.ReadLine(milliseconds(20)).status, LineRead::kTimedOut);
  // A partial line is kept across a timeout and completed by the next read.
  pipe.Write("abc");
  EXPECT_EQ(reader.ReadLine(milliseconds(20)).status, LineRead::kTimedOut);
  pipe.Write("def\n");
  LineRead r = reader.ReadLine(milliseconds(1000));
  ASSERT_EQ(r.status, LineRead::kLine);
  EXPECT_EQ(r.line, "abcdef");
  pipe.CloseWriter();
  EXPECT_EQ(reader.ReadLine(milliseconds(1000)).status, LineRead::kEnd);
}

TEST(LineReader, EndsOnceTheWriterHasExitedAndThePipeIsDrained) {
  // Someone else still holds the write end (as a child of bpftrace could), so the pipe never
  // reports its end; the exit notice tells the reader that nothing more is coming.
  int exited = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(exited, 0);
  TestPipe pipe;
  LineReader reader(sys::UniqueFd(pipe.readFd), exited);
  pipe.Write("a\nb\n");
  uint64_t one = 1;
  ASSERT_EQ(::write(exited, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  std::vector<std::string> got;
  for (;;) {
    LineRead r = reader.ReadLine();  // no time limit: must end by itself
    if (r.status != LineRead::kLine) {
      EXPECT_EQ(r.status, LineRead::kEnd);
      break;
    }
    got.emplace_back(r.line);
  }
  EXPECT_THAT(got, ElementsAreArray({"a", "b"}));
  ::close(exited);
}

}  // namespace
}  // namespace kestrix::bpftrace
