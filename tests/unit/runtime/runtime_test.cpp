/*
 * Checks how threads hand over values, stop and finish: channels and oneshots first, then tasks,
 * the blocking pool and the shutdown of them all. Short sleeps let another thread reach the state
 * under test, while the long timeouts are only upper bounds. Shutdown changes state shared by the
 * whole process, so the tests that call it reset it at their end; otherwise tasks in later tests
 * would be asked to stop at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"

using namespace std::chrono_literals;

TEST(Channel, UnboundedDeliversInOrderAndEndsWhenSendersGone) {
  auto [tx, rx] = rt::unbounded<int>();
  auto tx2 = tx;
  std::jthread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) tx.send(i);
  });
  // Joining first makes 1000 the last value and leaves tx2 as the only sender.
  producer.join();
  tx2.send(1000);
  // Without this the receiving loop below would wait forever after the last value.
  tx2.reset();
  std::vector<int> got;
  while (auto v = rx.recv()) got.push_back(*v);
  ASSERT_EQ(got.size(), 1001u);
  for (int i = 0; i <= 1000; ++i) EXPECT_EQ(got[i], i);
}

TEST(Channel, SendFailsOnceReceiverDropped) {
  auto [tx, rx] = rt::bounded<int>(1);
  EXPECT_TRUE(tx.send(1));
  std::atomic<bool> returned{false};
  // A plain bool is enough, because it is read only after join. It starts as true so that the
  // failed send must change it.
  bool result = true;
  std::jthread blocked([&] {
    result = tx.send(2);  // full: blocks until the receiver goes away
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  rx.close();
  blocked.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(tx.try_send(3), rt::Sender<int>::TrySend::Closed);
}

TEST(Channel, BoundedTrySendReportsFull) {
  auto [tx, rx] = rt::bounded<int>(2);
  EXPECT_EQ(tx.try_send(1), rt::Sender<int>::TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), rt::Sender<int>::TrySend::Sent);
  EXPECT_EQ(tx.try_send(3), rt::Sender<int>::TrySend::Full);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(tx.try_send(3), rt::Sender<int>::TrySend::Sent);
}

TEST(Channel, RecvHonoursStopToken) {
  auto [tx, rx] = rt::unbounded<int>();
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(30ms);
    stop.request_stop();
  });
  // tx is still alive, so the empty answer comes from the stop request and not from a closed
  // channel.
  EXPECT_EQ(rx.recv(stop.get_token()), std::nullopt);
  EXPECT_EQ(rx.recv_for(10ms), std::nullopt);
}

TEST(Oneshot, ValueOrDroppedSender) {
  {
    auto [tx, rx] = rt::oneshot<std::string>();
    std::jthread t([tx = std::move(tx)]() mutable { tx.send("reply"); });
    EXPECT_EQ(rx.recv(), "reply");
  }
  {
    // The inner block destroys the sender without a send, which must wake the receiver with
    // nothing.
    auto [tx, rx] = rt::oneshot<std::string>();
    { auto dropped = std::move(tx); }
    EXPECT_EQ(rx.recv(), std::nullopt);
  }
}

TEST(Task, AbortEndsSleepAtOnce) {
  std::atomic<bool> finished_sleep{false};
  auto h = rt::spawn("sleeper", [&](std::stop_token st) { finished_sleep = rt::sleep_for(st, 60s); });
  ASSERT_TRUE(h);
  std::this_thread::sleep_for(20ms);
  auto t0 = std::chrono::steady_clock::now();
  h.abort();
  // The sleep would last 60 seconds, so finishing within 5 shows that the abort cut it short.
  ASSERT_TRUE(h.wait_for(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(finished_sleep.load());
  EXPECT_TRUE(h.is_finished());
}

TEST(Task, ExceptionIsContained) {
  // An exception that leaves a plain std::thread ends the process, so reaching the next line is
  // part of the test.
  auto h = rt::spawn("thrower", [](std::stop_token) { throw std::runtime_error("boom"); });
  EXPECT_TRUE(h.wait_for(5s));
}

TEST(BlockingPool, RunsJobsBeyondItsSizeAndReturnsResults) {
  rt::BlockingPool pool(2);
  std::vector<std::future<int>> fs;
  // Twenty jobs on a pool of two must queue; each future keeps its own result, whatever order the
  // jobs finish in.
  for (int i = 0; i < 20; ++i) fs.push_back(pool.submit([i] { return i * i; }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(fs[i].get(), i * i);
  EXPECT_EQ(rt::run_blocking([] { return 7; }), 7);
}

// The end of the process: every task is asked to stop and waited for, and the pool runs out of jobs.
TEST(Shutdown, StopsEveryTaskAndDrainsThePool) {
  std::atomic<bool> task_ended{false};
  std::atomic<bool> job_ran{false};
  auto task = rt::spawn("sleeper", [&](std::stop_token stop) {
    rt::sleep_for(stop, std::chrono::hours(1));
    task_ended = true;
  });
  ASSERT_TRUE(task);
  // The job is likely still running when shutdown begins, so job_ran shows that shutdown waits for
  // it.
  rt::blocking_pool().post([&] {
    std::this_thread::sleep_for(100ms);
    job_ran = true;
  });
  EXPECT_FALSE(rt::exit_token().stop_requested());

  EXPECT_TRUE(rt::shutdown(30s));
  EXPECT_TRUE(task_ended.load());
  EXPECT_TRUE(job_ran.load());
  EXPECT_EQ(rt::running_tasks(), 0u);
  EXPECT_TRUE(rt::exit_token().stop_requested());
  // A task started after the exit began is asked to stop at once.
  auto late = rt::spawn("late", [](std::stop_token stop) { rt::sleep_for(stop, std::chrono::hours(1)); });
  EXPECT_TRUE(late.wait_for(30s));
  rt::reset_exit_for_tests();
  EXPECT_FALSE(rt::exit_token().stop_requested());
}

// A task that ignores its stop token holds the shutdown only until the deadline.
TEST(Shutdown, AnswersFalseWhenATaskOutlivesTheDeadline) {
  std::atomic<bool> release{false};
  auto task = rt::spawn("stubborn", [&](std::stop_token) {
    while (!release) std::this_thread::sleep_for(5ms);
  });
  EXPECT_FALSE(rt::shutdown(50ms));
  // The task holds a reference to release, so it must end before this scope does.
  release = true;
  EXPECT_TRUE(task.wait_for(30s));
  rt::reset_exit_for_tests();
}
