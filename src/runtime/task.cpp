#include "runtime/task.hpp"

#include <pthread.h>

#include <atomic>
#include <deque>
#include <exception>

#include "platform/log.hpp"

namespace rt {

void set_thread_name(const std::string& name) {
  std::string cut = name.substr(0, 15);
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

namespace {
std::mutex g_tasks_m;
std::condition_variable g_tasks_cv;
std::size_t g_tasks = 0;
}  // namespace

bool TaskHandle::is_finished() const {
  if (!s_) return true;
  std::lock_guard lock(s_->m);
  return s_->done;
}

void TaskHandle::wait() const {
  if (!s_) return;
  std::unique_lock lock(s_->m);
  s_->cv.wait(lock, [&] { return s_->done; });
}

bool TaskHandle::wait_for(std::chrono::milliseconds timeout) const {
  if (!s_) return true;
  std::unique_lock lock(s_->m);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->done; });
}

TaskHandle spawn(std::string name, std::function<void(std::stop_token)> fn) {
  auto state = std::make_shared<detail::TaskState>();
  {
    std::lock_guard lock(g_tasks_m);
    ++g_tasks;
  }
  try {
    std::thread([state, name = std::move(name), fn = std::move(fn)]() mutable {
      if (!name.empty()) set_thread_name(name);
      try {
        fn(state->stop.get_token());
      } catch (const std::exception& e) {
        diag::linef("[runtime] task {} failed: {}", name, e.what());
      } catch (...) {
        diag::linef("[runtime] task {} failed", name);
      }
      fn = nullptr;  // release captures before reporting completion
      {
        std::lock_guard lock(state->m);
        state->done = true;
      }
      state->cv.notify_all();
      {
        // Woken under the lock, so that a waiter in wait_idle() never sees the count drop while this
        // thread still touches the counter's state.
        std::lock_guard lock(g_tasks_m);
        --g_tasks;
        g_tasks_cv.notify_all();
      }
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(g_tasks_m);
    --g_tasks;
    return TaskHandle{};
  }
  return TaskHandle(state);
}

std::size_t running_tasks() {
  std::lock_guard lock(g_tasks_m);
  return g_tasks;
}

bool wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_tasks_m);
  return g_tasks_cv.wait_for(lock, timeout, [] { return g_tasks == 0; });
}

bool sleep_until(std::stop_token stop, std::chrono::steady_clock::time_point t) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Woken only by the stop request; the predicate is the stop state itself.
  cv.wait_until(lock, stop, t, [] { return false; });
  return !stop.stop_requested();
}

bool sleep_for(std::stop_token stop, std::chrono::steady_clock::duration d) {
  return sleep_until(stop, std::chrono::steady_clock::now() + d);
}

struct BlockingPool::Impl {
  std::mutex m;
  std::condition_variable_any cv;
  std::deque<std::function<void()>> jobs;
};

BlockingPool::BlockingPool(unsigned threads) : impl_(std::make_unique<Impl>()) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([impl = impl_.get()](std::stop_token stop) {
      set_thread_name("blocking-pool");
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(impl->m);
          impl->cv.wait(lock, stop, [&] { return !impl->jobs.empty(); });
          if (impl->jobs.empty()) return;  // stopping and drained
          job = std::move(impl->jobs.front());
          impl->jobs.pop_front();
        }
        try {
          job();
        } catch (...) {
          diag::line("[runtime] blocking job failed");
        }
      }
    });
  }
}

BlockingPool::~BlockingPool() {
  for (auto& t : threads_) t.request_stop();
  impl_->cv.notify_all();
  threads_.clear();  // joins
}

void BlockingPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(impl_->m);
    impl_->jobs.push_back(std::move(job));
  }
  impl_->cv.notify_one();
}

BlockingPool& blocking_pool() {
  static BlockingPool* pool = [] {
    unsigned n = std::thread::hardware_concurrency();
    if (n < 4) n = 4;
    if (n > 16) n = 16;
    return new BlockingPool(n);  // lives until the process ends
  }();
  return *pool;
}

}  // namespace rt
