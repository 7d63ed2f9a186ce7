#include "runtime/task.hpp"

#include <pthread.h>

#include <atomic>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "platform/log.hpp"
#include "platform/random.hpp"

namespace rt {

void set_thread_name(const std::string& name) {
  std::string cut = name.substr(0, 15);
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

namespace {

// What the process knows of its tasks. Never destroyed: a task that ends while static objects are being
// destroyed must still find its counter, and the exit drain below must still find the pool.
struct Registry {
  std::mutex m;
  std::condition_variable cv;
  std::size_t tasks = 0;
  std::vector<std::weak_ptr<detail::TaskState>> live;  // the running tasks, asked to stop at exit
  std::stop_source exit;
  bool draining = false;         // shutdown() has begun: tasks started from now on are asked to stop at once
  BlockingPool* pool = nullptr;  // the process-wide pool once started
};

// Before main: the crypto library must never be initialised with its exit clean-up (see platform/random).
[[maybe_unused]] const bool g_crypto_ready = (platform::init_crypto_without_exit_cleanup(), true);

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Registered once, when the first task or the process-wide pool starts: atexit handlers run before the
// static objects made earlier are destroyed, so every task has ended while what it uses still exists.
// Written straight to standard error: the log's own state may already be gone at this point.
void drain_at_exit() {
  if (!shutdown(kExitDrainTimeout)) std::fputs("[runtime] some tasks were still running at exit\n", stderr);
}

void register_exit_drain() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(drain_at_exit); });
}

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
  register_exit_drain();
  Registry& reg = registry();
  auto state = std::make_shared<detail::TaskState>();
  {
    std::lock_guard lock(reg.m);
    ++reg.tasks;
    std::erase_if(reg.live, [](const auto& w) { return w.expired(); });
    reg.live.push_back(state);
    if (reg.draining) state->stop.request_stop();  // started during the exit drain
  }
  try {
    std::thread([state, name = std::move(name), fn = std::move(fn), &reg]() mutable {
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
        std::lock_guard lock(reg.m);
        --reg.tasks;
        reg.cv.notify_all();
      }
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(reg.m);
    --reg.tasks;
    return TaskHandle{};
  }
  return TaskHandle(state);
}

std::stop_token exit_token() {
  Registry& reg = registry();
  std::lock_guard lock(reg.m);
  return reg.exit.get_token();
}

void request_exit() {
  std::stop_source exit;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.m);
    exit = reg.exit;
  }
  exit.request_stop();  // outside the lock: stop callbacks run here
}

#ifdef VOCARRA_TEST_HOOKS
void reset_exit_for_tests() {
  Registry& reg = registry();
  std::lock_guard lock(reg.m);
  reg.exit = std::stop_source{};
  reg.draining = false;
}
#endif

bool shutdown(std::chrono::milliseconds timeout) {
  Registry& reg = registry();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::weak_ptr<detail::TaskState>> live;
  std::stop_source exit;
  BlockingPool* pool = nullptr;
  {
    std::lock_guard lock(reg.m);
    reg.draining = true;
    live.swap(reg.live);
    exit = reg.exit;
    pool = reg.pool;
  }
  // Outside the lock: stop callbacks run right here and may start or look at tasks themselves.
  exit.request_stop();
  for (const auto& w : live) {
    if (auto s = w.lock()) s->stop.request_stop();
  }
  {
    std::unique_lock lock(reg.m);
    if (!reg.cv.wait_until(lock, deadline, [&] { return reg.tasks == 0; })) return false;
  }
  // Tasks may have queued jobs on their way out; the pool's queue is drained last.
  return !pool || pool->wait_drained(deadline);
}

std::size_t running_tasks() {
  Registry& reg = registry();
  std::lock_guard lock(reg.m);
  return reg.tasks;
}

bool wait_idle(std::chrono::milliseconds timeout) {
  Registry& reg = registry();
  std::unique_lock lock(reg.m);
  return reg.cv.wait_for(lock, timeout, [&] { return reg.tasks == 0; });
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
  std::condition_variable_any idle;  // woken whenever a job ends
  std::deque<std::function<void()>> jobs;
  unsigned busy = 0;  // jobs being run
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
          ++impl->busy;
        }
        try {
          job();
        } catch (...) {
          diag::line("[runtime] blocking job failed");
        }
        job = nullptr;  // its captures go before the job counts as done
        {
          std::lock_guard lock(impl->m);
          --impl->busy;
        }
        impl->idle.notify_all();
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

bool BlockingPool::wait_drained(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(impl_->m);
  return impl_->idle.wait_until(lock, deadline, [&] { return impl_->jobs.empty() && impl_->busy == 0; });
}

BlockingPool& blocking_pool() {
  static BlockingPool* pool = [] {
    register_exit_drain();
    unsigned n = std::thread::hardware_concurrency();
    if (n < 4) n = 4;
    if (n > 16) n = 16;
    auto* made = new BlockingPool(n);  // lives until the process ends; drained at exit
    Registry& reg = registry();
    std::lock_guard lock(reg.m);
    reg.pool = made;
    return made;
  }();
  return *pool;
}

}  // namespace rt
