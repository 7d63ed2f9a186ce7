#pragma once
// An injectable clock: wall time, monotonic time and sleeps that end early when their stop token fires.
// Library code takes a `Clock&` (or shared_ptr) so that tests can drive time with a ManualClock.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

namespace platform {

class Clock {
 public:
  using wall_time = std::chrono::system_clock::time_point;
  using steady_time = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual wall_time now() const = 0;
  virtual steady_time steady_now() const = 0;
  // Sleeps until `deadline` (steady time). Answers true when the deadline was reached, false as soon as
  // `stop` is requested (also when it already was on entry).
  virtual bool sleep_until(steady_time deadline, std::stop_token stop) = 0;
  bool sleep_for(duration d, std::stop_token stop) { return sleep_until(steady_now() + d, std::move(stop)); }
};

// The system clocks.
class RealClock final : public Clock {
 public:
  wall_time now() const override { return std::chrono::system_clock::now(); }
  steady_time steady_now() const override { return std::chrono::steady_clock::now(); }
  bool sleep_until(steady_time deadline, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

// The process-wide real clock.
inline std::shared_ptr<Clock> real_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

// A clock that moves only when the test says so. advance() moves both the wall and the steady time and
// wakes every sleeper whose deadline has come; set_wall() moves only the wall time (a clock change).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(wall_time wall_start = wall_time(std::chrono::seconds(1'700'000'000)))
      : wall_(wall_start), steady_(steady_time(std::chrono::hours(24))) {}

  wall_time now() const override {
    std::lock_guard lock(m_);
    return wall_;
  }
  steady_time steady_now() const override {
    std::lock_guard lock(m_);
    return steady_;
  }

  bool sleep_until(steady_time deadline, std::stop_token stop) override {
    std::unique_lock lock(m_);
    ++sleepers_;
    sleepers_changed_.notify_all();
    bool reached = cv_.wait(lock, stop, [&] { return steady_ >= deadline; });
    --sleepers_;
    sleepers_changed_.notify_all();
    return reached && !stop.stop_requested();
  }

  void advance(duration d) {
    {
      std::lock_guard lock(m_);
      steady_ += d;
      wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }
    cv_.notify_all();
  }

  void set_wall(wall_time t) {
    std::lock_guard lock(m_);
    wall_ = t;
  }

  // Threads currently inside sleep_until.
  std::size_t sleepers() const {
    std::lock_guard lock(m_);
    return sleepers_;
  }

  // Waits (in real time, at most `timeout`) until at least `n` threads sleep on this clock; answers whether
  // they do. Lets a test advance time only once the code under test has gone to sleep.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(m_);
    return sleepers_changed_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  mutable std::condition_variable_any sleepers_changed_;
  wall_time wall_;
  steady_time steady_;
  std::size_t sleepers_ = 0;
};

}  // namespace platform
