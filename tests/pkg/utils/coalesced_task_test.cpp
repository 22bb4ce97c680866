// The task SIGHUP asks for: each ask answered by a run, asks made during a run merged into one
// more, and the thread that asks never held by the task.
#include "pkg/utils/coalesced_task.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "pkg/sync/cond_var.hpp"
#include "pkg/sync/mutex.hpp"

namespace kestrix::utils {
namespace {

// A task that counts its runs and, while `held`, waits in its run until released.
class HeldTask {
 public:
  void Run() {
    sync::MutexLock lock(mu_);
    ++started_;
    changed_.NotifyAll();
    while (held_) changed_.Wait(lock);
    ++finished_;
    changed_.NotifyAll();
  }
  void Release() {
    sync::MutexLock lock(mu_);
    held_ = false;
    changed_.NotifyAll();
  }
  // Waits until `runs` runs have started (finished), at most ten seconds; true when they have.
  bool WaitStarted(int runs) { return waitFor(false, runs); }
  bool WaitFinished(int runs) { return waitFor(true, runs); }
  int Finished() {
    sync::MutexLock lock(mu_);
    return finished_;
  }

 private:
  bool waitFor(bool finished, int runs) {
    sync::MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((finished ? finished_ : started_) < runs && changed_.WaitUntil(lock, deadline)) {
    }
    return (finished ? finished_ : started_) >= runs;
  }

  sync::Mutex mu_;
  sync::CondVar changed_;
  bool held_ KESTRIX_GUARDED_BY(mu_) = true;
  int started_ KESTRIX_GUARDED_BY(mu_) = 0;
  int finished_ KESTRIX_GUARDED_BY(mu_) = 0;
};

TEST(CoalescedTask, AsksDuringARunMakeOneMoreRun) {
  HeldTask held;
  {
    CoalescedTask task([&held] { held.Run(); });
    task.Request();
    ASSERT_TRUE(held.WaitStarted(1));
    // The run is held: twenty asks return at once, and make one run after it.
    for (int i = 0; i < 20; ++i) task.Request();
    held.Release();
    ASSERT_TRUE(held.WaitFinished(2));
    // An ask after that is a run of its own.
    task.Request();
    ASSERT_TRUE(held.WaitFinished(3));
  }
  EXPECT_EQ(held.Finished(), 3);
}

TEST(CoalescedTask, TheEndWaitsForTheRunUnderWayAndDropsTheAsksNotTakenUp) {
  HeldTask held;
  {
    CoalescedTask task([&held] { held.Run(); });
    task.Request();
    ASSERT_TRUE(held.WaitStarted(1));
    task.Request();
    held.Release();
    // Whether the second ask is taken up before the end is the thread's race; no third run.
  }
  EXPECT_GE(held.Finished(), 1);
  EXPECT_LE(held.Finished(), 2);
}

TEST(CoalescedTask, NothingRunsWithoutAnAsk) {
  HeldTask held;
  held.Release();
  { CoalescedTask task([&held] { held.Run(); }); }
  EXPECT_EQ(held.Finished(), 0);
}

}  // namespace
}  // namespace kestrix::utils
