#pragma once
// Tasks: work on a thread of its own that can be asked to stop through its std::stop_token; every wait,
// sleep and transfer inside a task checks that token. A blocking pool with a bounded number of threads runs
// short blocking jobs (file I/O, decoding, encoding); anything that waits on other work gets a task instead.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace rt {

// Names the calling thread (cut to the 15 characters Linux allows); a failure is ignored.
void set_thread_name(const std::string& name);

namespace detail {
struct TaskState {
  std::stop_source stop;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};
}  // namespace detail

// Handle of a running task. Dropping the handle does not stop the task.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> s) : s_(std::move(s)) {}
  // Asks the task to stop at its next check.
  void abort() const {
    if (s_) s_->stop.request_stop();
  }
  bool is_finished() const;
  // Waits until the task's function has returned.
  void wait() const;
  bool wait_for(std::chrono::milliseconds timeout) const;
  std::stop_token token() const { return s_ ? s_->stop.get_token() : std::stop_token{}; }
  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  std::shared_ptr<detail::TaskState> s_;
};

// Starts `fn(stop_token)` on a new detached thread. Exceptions thrown by fn are caught and logged.
// Answers an empty handle when no thread could be started.
TaskHandle spawn(std::string name, std::function<void(std::stop_token)> fn);

// Number of tasks started by spawn() that have not finished yet.
std::size_t running_tasks();
// Waits (bounded) until every spawned task has finished; answers whether they all did.
bool wait_idle(std::chrono::milliseconds timeout);

// Asked for when the program ends (see shutdown): long blocking work (decoding) checks it and gives up.
std::stop_token exit_token();
// Requests the exit token only (the exit path, before its last steps).
void request_exit();
#ifdef VOCARRA_TEST_HOOKS
// Test builds only: a fresh exit token, not requested, and tasks may start again as usual.
void reset_exit_for_tests();
#endif

// The end of the process: requests the exit token and a stop of every running task, then waits (bounded)
// until every task has finished and the process-wide pool has run out of jobs; answers whether they all
// did. Runs by itself at exit (a handler registered when the first task or the pool starts), so no task
// outlives the static objects it uses; the exit path may call it earlier. Idempotent.
bool shutdown(std::chrono::milliseconds timeout);
inline constexpr std::chrono::milliseconds kExitDrainTimeout{10000};

// Sleeps for `d`; answers false at once when `stop` is requested (before or during the sleep).
bool sleep_for(std::stop_token stop, std::chrono::steady_clock::duration d);
bool sleep_until(std::stop_token stop, std::chrono::steady_clock::time_point t);

// A pool with a fixed number of threads for blocking jobs; jobs queue when every thread is busy.
class BlockingPool {
 public:
  explicit BlockingPool(unsigned threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::function<void()> job);

  template <class F>
  auto submit(F&& f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    post([task] { (*task)(); });
    return fut;
  }

  unsigned size() const { return static_cast<unsigned>(threads_.size()); }
  // Waits until no job is queued or running (bounded by `deadline`); answers whether that happened.
  bool wait_drained(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<std::jthread> threads_;
};

// The process-wide pool (started on first use).
BlockingPool& blocking_pool();

// Runs `f` on the blocking pool and waits for its result (from a task thread, never from a pool thread).
template <class F>
auto run_blocking(F&& f) -> std::invoke_result_t<F> {
  return blocking_pool().submit(std::forward<F>(f)).get();
}

}  // namespace rt
