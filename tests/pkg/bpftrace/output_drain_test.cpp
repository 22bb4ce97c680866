#include "pkg/bpftrace/output_drain.hpp"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/resource.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/bpftrace/line_reader.hpp"
#include "pkg/sync/mutex.hpp"
#include "support/test_pipe.hpp"
#include "support/wait_until.hpp"

namespace kestrix::bpftrace {
namespace {

using std::chrono::milliseconds;

// A drain over a pipe the test writes, with the lines it drops.
class Drained : public ::testing::Test {
 protected:
  std::vector<std::string> Dropped() {
    sync::MutexLock lock(mu_);
    return dropped_;
  }

  TestPipe pipe_;
  LineReader reader_{sys::UniqueFd(pipe_.readFd)};
  sync::Mutex mu_;
  std::vector<std::string> dropped_;
  OutputDrain drain_{reader_, [this](std::string_view line) {
                       sync::MutexLock lock(mu_);
                       dropped_.emplace_back(line);
                     }};

  void TearDown() override {
    pipe_.CloseWriter();
    drain_.Join();
  }
};

// The next line `answer` reads, which must be `want`.
void ExpectLine(OutputDrain::Listening& answer, std::string_view want) {
  LineRead r = answer.Next(milliseconds(5000));
  ASSERT_EQ(r.status, LineRead::kLine);
  EXPECT_EQ(r.line, want);
}

// CPU time of the whole process, user and system.
milliseconds ProcessCpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return milliseconds(t.tv_sec * 1000 + t.tv_usec / 1000); };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

TEST_F(Drained, ALineWhileNobodyListensIsDroppedAndTheListenerGetsItsOwn) {
  pipe_.Write("before\n");
  ASSERT_TRUE(testing::WaitUntil(milliseconds(5000), [&] { return Dropped().size() == 1; }));
  {
    OutputDrain::Listening answer = drain_.Listen();
    pipe_.Write("answer\n");
    ExpectLine(answer, "answer");
  }
  EXPECT_EQ(Dropped(), std::vector<std::string>{"before"});
  EXPECT_EQ(drain_.TakeDroppedCount(), 1u);
}

TEST_F(Drained, LinesTheListenerLeavesAreDroppedWithoutMoreOutput) {
  {
    OutputDrain::Listening answer = drain_.Listen();
    // One write: the listener's read takes all three lines into the reader at once.
    pipe_.Write("answer\nafter 1\nafter 2\n");
    ExpectLine(answer, "answer");
  }
  // Nothing more comes through the pipe, yet the drain takes what was left.
  EXPECT_TRUE(testing::WaitUntil(milliseconds(5000), [&] { return Dropped().size() == 2; }));
  EXPECT_EQ(Dropped(), (std::vector<std::string>{"after 1", "after 2"}));
}

TEST_F(Drained, APartLineWaitsForItsEndWithoutBusyWaiting) {
  pipe_.Write("no line feed yet");
  std::this_thread::sleep_for(milliseconds(50));
  const milliseconds before = ProcessCpu();
  std::this_thread::sleep_for(milliseconds(300));
  // A drain going round while the rest of the line is missing would take the whole 300 ms.
  EXPECT_LT(ProcessCpu() - before, milliseconds(150));
  EXPECT_TRUE(Dropped().empty());
  pipe_.Write(", now\n");
  EXPECT_TRUE(testing::WaitUntil(milliseconds(5000), [&] { return Dropped().size() == 1; }));
  EXPECT_EQ(Dropped(), std::vector<std::string>{"no line feed yet, now"});
}

TEST_F(Drained, TheEndReachesTheListenerAndEndsTheDrain) {
  OutputDrain::Listening answer = drain_.Listen();
  pipe_.Write("last\n");
  pipe_.CloseWriter();
  ExpectLine(answer, "last");
  EXPECT_EQ(answer.Next(milliseconds(5000)).status, LineRead::kEnd);
  drain_.Join();
  EXPECT_EQ(answer.Next(milliseconds(5000)).status, LineRead::kEnd);
}

TEST_F(Drained, OutputStillInThePipeWhenTheListenerGoesIsDropped) {
  {
    OutputDrain::Listening answer = drain_.Listen();
    pipe_.Write("answer\n");
    ExpectLine(answer, "answer");
    // Written while the listener still listens, read by nobody before it goes.
    pipe_.Write("after\n");
  }
  EXPECT_TRUE(testing::WaitUntil(milliseconds(5000), [&] { return Dropped().size() == 1; }));
  EXPECT_EQ(Dropped(), std::vector<std::string>{"after"});
}

// The writer's exit ends the output even while another process keeps the pipe open (a child of
// bpftrace that inherited it): the drain reads what is left, then ends, listener or not.
class DrainedAfterExit : public ::testing::TestWithParam<bool> {};

TEST_P(DrainedAfterExit, TheWritersExitEndsTheDrainThoughThePipeStaysOpen) {
  const bool listening = GetParam();
  TestPipe pipe;
  sys::UniqueFd exited(::eventfd(0, EFD_CLOEXEC));
  ASSERT_TRUE(exited);
  LineReader reader(sys::UniqueFd(pipe.readFd), exited.get());
  std::vector<std::string> dropped;
  sync::Mutex mu;
  OutputDrain drain(reader, [&](std::string_view line) {
    sync::MutexLock lock(mu);
    dropped.emplace_back(line);
  });
  std::optional<OutputDrain::Listening> answer;
  if (listening) answer.emplace(drain.Listen());
  pipe.Write("last words\npart");
  const uint64_t one = 1;
  ASSERT_EQ(::write(exited.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  if (listening) {
    // The listener goes before it has read anything: what is left is the drain's.
    std::this_thread::sleep_for(milliseconds(50));
    answer.reset();
  }
  drain.Join();  // returns once the drain has seen the end
  sync::MutexLock lock(mu);
  EXPECT_EQ(dropped, (std::vector<std::string>{"last words", "part"}));
}

INSTANTIATE_TEST_SUITE_P(Listener, DrainedAfterExit, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Listening" : "Alone"; });

}  // namespace
}  // namespace kestrix::bpftrace
