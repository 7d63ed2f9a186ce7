#pragma once
// An application handle that records every event with the time it was sent and lets a test wait for one.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_app.hpp"

struct SentEvent {
  std::chrono::steady_clock::time_point at;
  std::string name;
  nlohmann::json payload;
};

class EventLog : public FakeApp {
 public:
  bool emit(const std::string& event, const std::string& payload_json, std::string* error = nullptr) override {
    {
      std::lock_guard lock(m_);
      sent_.push_back({std::chrono::steady_clock::now(), event, nlohmann::json::parse(payload_json)});
    }
    cv_.notify_all();
    return true;
  }

  std::vector<SentEvent> sent() const {
    std::lock_guard lock(m_);
    return sent_;
  }

  // The events of one download id, in order.
  std::vector<SentEvent> of(const std::string& id) const {
    std::vector<SentEvent> out;
    for (auto& e : sent()) {
      if (e.payload.is_object() && e.payload.value("id", "") == id) out.push_back(e);
    }
    return out;
  }

  // Waits for "setup:download_complete" or "setup:download_error" of `id` and answers it.
  std::optional<SentEvent> wait_end(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(m_);
    std::optional<SentEvent> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : sent_) {
        if ((e.name == "setup:download_complete" || e.name == "setup:download_error") &&
            e.payload.value("id", "") == id) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<SentEvent> sent_;
};
