/*
 * Tests a queue that takes jobs from several threads and runs them when a main loop calls the
 * drain it was asked to schedule. A hand-driven loop holds those drains until run() is called, so
 * a test controls when jobs execute and can count how often the loop was woken. The cases cover
 * order, concurrent posting, closing and jobs that throw.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/log.hpp"
#include "shell/main_queue.hpp"

namespace {

// A main loop stand-in: drains are asked for, and run when the test says so.
struct ManualLoop {
  std::mutex m;
  std::vector<std::function<void()>> asked;
  int schedules = 0;

  std::function<void(std::function<void()>)> scheduler() {
    // Keeps a pointer to this loop, so the loop has to outlive the queue; the tests declare it
    // first.
    return [this](std::function<void()> drain) {
      std::lock_guard lock(m);
      asked.push_back(std::move(drain));
      ++schedules;
    };
  }
  void run() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lock(m);
      // Drains are taken out under the lock but run after it is released, because a drain that
      // schedules another would lock the same mutex again.
      now.swap(asked);
    }
    for (auto& f : now) f();
  }
};

TEST(MainQueue, RunsJobsInPostOrderWithOneWakeUpPerBatch) {
  ManualLoop loop;
  shell::MainQueue q(loop.scheduler());
  std::vector<int> seen;
  for (int i = 0; i < 5; ++i) q.post([&seen, i] { seen.push_back(i); });
  EXPECT_EQ(loop.schedules, 1);
  EXPECT_TRUE(seen.empty());
  loop.run();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));

  // A job posted while draining runs in the same drain, after the ones before it.
  q.post([&] {
    seen.push_back(5);
    // Job 6 is already queued when job 5 runs, so 7 lands behind it, and the count of wake-ups
    // goes only from 1 to 2.
    q.post([&seen] { seen.push_back(7); });
  });
  q.post([&seen] { seen.push_back(6); });
  loop.run();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(loop.schedules, 2);
}

TEST(MainQueue, KeepsEachThreadsOrderUnderConcurrentPosts) {
  ManualLoop loop;
  shell::MainQueue q(loop.scheduler());
  std::vector<std::pair<int, int>> seen;  // only touched by drains
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&q, &seen, t] {
      for (int i = 0; i < 500; ++i) q.post([&seen, t, i] { seen.emplace_back(t, i); });
    });
  }
  // These runs overlap with the posting threads; the one after the joins collects whatever is
  // left.
  for (int round = 0; round < 50; ++round) loop.run();
  for (auto& th : threads) th.join();
  loop.run();
  ASSERT_EQ(seen.size(), 2000u);
  std::vector<int> next(4, 0);
  // Threads may interleave freely, but each one's numbers must come out as 0, 1, 2 and so on.
  for (auto [t, i] : seen) EXPECT_EQ(i, next[t]++) << "thread " << t;
}

TEST(MainQueue, DropsEverythingOnceClosed) {
  ManualLoop loop;
  shell::MainQueue q(loop.scheduler());
  int ran = 0;
  q.post([&ran] { ++ran; });
  q.close();
  q.post([&ran] { ++ran; });
  // The drain asked for by the first post is still called here, after the close, and must find
  // nothing to run.
  loop.run();
  EXPECT_EQ(ran, 0);
}

TEST(MainQueue, AFailingJobDoesNotStopTheOthers) {
  diag::Capture log;
  ManualLoop loop;
  shell::MainQueue q(loop.scheduler());
  int ran = 0;
  q.post([] { throw std::runtime_error("boom"); });
  q.post([&ran] { ++ran; });
  loop.run();
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(log.contains("[shell] a main-thread job failed"));
}

}  // namespace
