#pragma once
// An application state wired to the stand-in account service, an in-memory credential store, a manual
// clock, a browser opener that hands the sign-in address to the test, and counting engine hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/auth_config.hpp"
#include "auth/mod.hpp"
#include "auth/session.hpp"
#include "platform/clock.hpp"
#include "platform/credentials.hpp"
#include "platform/url.hpp"
#include "records/records.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "app/state.hpp"
#include "support/auth_service.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;

// The shared window-less AppHandle, with the account events picked out.
class RecordingApp : public FakeApp {
 public:
  // Payloads of "auth:changed", in order.
  std::vector<std::string> auth_events() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events()) {
      if (name == "auth:changed") out.push_back(payload);
    }
    return out;
  }
};

// A manual clock that lets the test step from one sleeper's wake-up to the next: wake_next() advances to
// the earliest deadline and waits until the woken thread sleeps again. Time and sleeping are
// platform::ManualClock's; this adds only the count of sleeps and the deadlines being slept towards.
class StepClock final : public platform::Clock {
 public:
  wall_time now() const override { return time_.now(); }
  steady_time steady_now() const override { return time_.steady_now(); }
  bool sleep_until(steady_time deadline, std::stop_token stop) override {
    {
      std::lock_guard lock(m_);
      ++sleeps_;
      deadlines_.insert(deadline);
    }
    changed_.notify_all();
    // A deadline reached between the count above and this call is seen at once: ManualClock checks it
    // under its own lock before waiting.
    bool reached = time_.sleep_until(deadline, stop);
    {
      std::lock_guard lock(m_);
      deadlines_.erase(deadlines_.find(deadline));
    }
    changed_.notify_all();
    return reached;
  }
  void advance(duration d) { time_.advance(d); }
  std::size_t sleeps() const {
    std::lock_guard lock(m_);
    return sleeps_;
  }
  // Waits (in real time) until `n` sleeps have begun since the clock was made.
  bool wait_for_sleeps(std::size_t n, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, timeout, [&] { return sleeps_ >= n; });
  }
  // Moves to the earliest sleeper's deadline and waits until some thread sleeps again; answers the whole
  // seconds advanced, or -1 when nobody sleeps.
  long wake_next(std::chrono::milliseconds timeout = 10s) {
    duration step;
    std::size_t before;
    {
      std::lock_guard lock(m_);
      if (deadlines_.empty()) return -1;
      step = std::max(duration::zero(), *deadlines_.begin() - time_.steady_now());
      before = sleeps_;
    }
    advance(step);
    wait_for_sleeps(before + 1, timeout);
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(step).count());
  }

 private:
  platform::ManualClock time_;
  mutable std::mutex m_;
  mutable std::condition_variable_any changed_;
  std::multiset<steady_time> deadlines_;
  std::size_t sleeps_ = 0;
};

inline const std::string kSignedOutJson = R"({"kind":"signed_out"})";
inline const std::string kOfflineJson = R"({"kind":"offline"})";
inline std::string signed_in_json(const std::string& email, bool local = false) {
  return R"({"kind":"signed_in","email":")" + email + R"(","local_transcription":)" + (local ? "true" : "false") +
         "}";
}

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.add_user({"ada@example.com", "correct horse", true, true});
    service_.add_user({"bob@example.com", "hunter2", false, true});
    state_ = AppState::create(nullptr, nullptr, Settings{}, tmp_.path());
    app_.manage(state_);
    config_ = std::make_shared<auth::AuthConfig>();
    config_->base_url = service_.base_url();
    config_->publishable_key = FakeAuthService::kKey;
    config_->request_timeout = 3s;
    config_->connect_timeout = 2s;
    config_->clock = clock_;
    config_->credentials = store_;
    auto [tx, rx] = rt::unbounded<std::string>();
    opened_tx_ = std::make_shared<rt::Sender<std::string>>(std::move(tx));
    opened_rx_ = std::make_shared<rt::Receiver<std::string>>(std::move(rx));
    config_->open_url = [tx = opened_tx_](std::string_view url) -> std::expected<void, std::string> {
      tx->send(std::string(url));
      return {};
    };
    config_->engines = auth::EngineHooks{
        [this](AppHandle&, AppState&) { ++engine_starts_; },
        [this](AppHandle&, AppState&) { ++engine_stops_; },
    };
    install();
  }

  void TearDown() override {
    // Nothing of this test may outlive it: the checker, sign-in branches, log-out tasks.
    auto checker = auth::current_session_checker(state_->auth);
    checker.abort();
    checker.wait_for(10s);
    state_->auth.generation.fetch_add(1);
    rt::wait_idle(10s);
  }

  void install() { state_->auth.set_config(config_); }

  // The sign-in address the program opened, waiting for it.
  std::optional<std::string> next_opened(std::chrono::milliseconds wait = 10s) { return opened_rx_->recv_for(wait); }

  // The browser's part after the page was opened: the service's redirect, then the loopback.
  std::expected<BrowserReply, std::string> act_as_browser(const std::string& authorize_url) {
    auto location = service_.browse_authorize(authorize_url);
    if (!location) return std::unexpected(location.error());
    return browser_get(*location);
  }

  // The loopback port named in a sign-in address.
  static std::uint16_t redirect_port(const std::string& authorize_url) {
    auto u = platform::url::parse(authorize_url);
    auto redirect = platform::url::first_value(u->query_pairs(), "redirect_to");
    return platform::url::parse(*redirect)->port.value_or(0);
  }
  static std::string redirect_path(const std::string& authorize_url) {
    auto u = platform::url::parse(authorize_url);
    auto redirect = platform::url::first_value(u->query_pairs(), "redirect_to");
    return platform::url::parse(*redirect)->pathname();
  }

  AuthStatus status() const { return state_->auth.state.status(); }
  std::optional<StoredSession> stored() const {
    auto text = store_->peek("com.kelvaro.talvex", "session");
    if (!text) return std::nullopt;
    auto s = records::read_text<StoredSession>(*text);
    if (!s) return std::nullopt;
    return *s;
  }
  void put_stored(const StoredSession& s) { store_->put("com.kelvaro.talvex", "session", records::write(s)); }
  std::optional<std::string> access_token() {
    std::lock_guard lock(state_->auth.access_token_m);
    return state_->auth.access_token;
  }
  std::int64_t now() const { return auth::unix_now(*config_); }

  FakeAuthService service_;
  TempDir tmp_;
  RecordingApp app_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<StepClock> clock_ = std::make_shared<StepClock>();
  std::shared_ptr<platform::MemoryCredentialStore> store_ = platform::make_memory_credential_store();
  std::shared_ptr<auth::AuthConfig> config_;
  std::shared_ptr<rt::Sender<std::string>> opened_tx_;
  std::shared_ptr<rt::Receiver<std::string>> opened_rx_;
  std::atomic<int> engine_starts_{0};
  std::atomic<int> engine_stops_{0};
};
