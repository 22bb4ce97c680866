#include "pkg/http/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "running_server.hpp"

namespace kestrix::http {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Gate;

// A job that blocks on the gate like a slow handler.
WorkerPool::Job Held(const std::shared_ptr<Gate>& gate, std::atomic<int>& done) {
  return [gate, &done] {
    std::unique_lock lock(gate->mu);
    ++gate->entered;
    gate->cv.notify_all();
    gate->cv.wait_for(lock, 10s, [&] { return gate->released; });
    ++done;
  };
}

TEST(WorkerPoolTest, MakesThreadsUpToItsCapAndQueuesTheRest) {
  WorkerPool pool({.maxThreads = 3, .keptThreads = 1, .retireAfter = 50ms});
  pool.Start();
  EXPECT_EQ(pool.Threads(), 1u);
  auto gate = std::make_shared<Gate>();
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Submit(Held(gate, done)));
  ASSERT_TRUE(gate->WaitEntered(3));
  EXPECT_EQ(pool.Threads(), 3u);
  gate->Release();
  ASSERT_TRUE(Eventually([&] { return done == 5; }));
  EXPECT_EQ(pool.PeakThreads(), 3u);
  // Idle threads beyond the kept one retire.
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 1; }));
  // And the pool goes on serving.
  ASSERT_TRUE(pool.Submit([&done] { ++done; }));
  EXPECT_TRUE(Eventually([&] { return done == 6; }));
}

TEST(WorkerPoolTest, StopWaitsForRunningJobsAndDropsQueuedOnes) {
  WorkerPool pool({.maxThreads = 1, .keptThreads = 1});
  pool.Start();
  auto gate = std::make_shared<Gate>();
  std::atomic<int> done{0};
  auto dropped = std::make_shared<int>(0);
  ASSERT_TRUE(pool.Submit(Held(gate, done)));
  ASSERT_TRUE(gate->WaitEntered(1));
  ASSERT_TRUE(pool.Submit([dropped, &done] { ++done; }));
  EXPECT_EQ(dropped.use_count(), 2);  // held by the queued job

  std::thread releaser([gate] {
    std::this_thread::sleep_for(50ms);
    gate->Release();
  });
  pool.Stop();
  releaser.join();
  EXPECT_EQ(done, 1);                 // the running job finished, the queued one never ran
  EXPECT_EQ(dropped.use_count(), 1);  // and what it held is gone
  EXPECT_EQ(pool.Threads(), 0u);
  EXPECT_FALSE(pool.Submit([&done] { ++done; }));
}

}  // namespace
}  // namespace kestrix::http
