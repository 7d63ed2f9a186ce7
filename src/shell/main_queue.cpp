/*
 * Posts append under a lock; one scheduled drain runs the jobs unlocked.
 */
#include "shell/main_queue.hpp"

#include "platform/log.hpp"

namespace shell {

void MainQueue::post(std::function<void()> job) {
  bool schedule = false;
  {
    std::lock_guard lock(m_);
    if (closed_) return;
    jobs_.push_back(std::move(job));
    if (!scheduled_) {
      scheduled_ = true;
      schedule = true;
    }
  }
  // Called unlocked, as it may run drain() at once, which locks m_.
  if (schedule) schedule_([this] { drain(); });
}

void MainQueue::drain() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(m_);
      if (jobs_.empty()) {
        // Same lock as the emptiness check, so no post is stranded.
        scheduled_ = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // An escaping exception would leave scheduled_ true, blocking later drains.
    try {
      job();
    } catch (...) {
      diag::line("[shell] a main-thread job failed");
    }
  }
}

void MainQueue::close() {
  std::lock_guard lock(m_);
  closed_ = true;
  // A job drain() already took still finishes.
  jobs_.clear();
}

}  // namespace shell
