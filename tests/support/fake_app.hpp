/*
 * Stands in for the running application by keeping what it is told in memory: emitted events in a
 * list, window calls in counters, an exit in a flag. One mutex guards the events and the managed
 * state, while the counters and the flag are atomic, so code under test may call from its own
 * threads while the test reads.
 */
#pragma once
// An AppHandle without a window for unit tests: records events and window calls from any thread.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"

class FakeApp : public AppHandle {
 public:
  bool emit(const std::string& event, const std::string& payload_json, std::string* error = nullptr) override {
    std::lock_guard lock(m_);
    if (fail_emit) {
      if (error) *error = "the page is gone";
      return false;
    }
    events_.emplace_back(event, payload_json);
    return true;
  }
  std::shared_ptr<AppState> state() const override {
    std::lock_guard lock(m_);
    return state_;
  }
  void manage(std::shared_ptr<AppState> s) override {
    std::lock_guard lock(m_);
    state_ = std::move(s);
  }
  std::vector<std::string> args() const override { return args_; }
  void hide_main_window() override { ++hidden; }
  void show_main_window() override { ++shown; }
  // Runs fn at once on the calling thread, with no lock held, so fn may itself call emit() or
  // state().
  void run_on_main(std::function<void()> fn) override { fn(); }
  void exit(bool restart) override { exited = true; }

  // Returns a copy, so a test can walk it while other threads go on emitting.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  void clear_events() {
    std::lock_guard lock(m_);
    events_.clear();
  }

  std::vector<std::string> args_ = {"talvex"};
  std::atomic<int> hidden{0};
  std::atomic<int> shown{0};
  std::atomic<bool> exited{false};
  // When set, emit() fails as a closed page would, and records nothing.
  bool fail_emit = false;

 private:
  mutable std::mutex m_;
  std::shared_ptr<AppState> state_;
  std::vector<std::pair<std::string, std::string>> events_;
};
