#pragma once
// A signed-in application state over a temporary data folder whose local server is the stand-in
// whisper-server (tests/fakes/whisper-server), with short timings. The stand-in's behaviour is the JSON
// written to the model file.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "runtime/task.hpp"
#include "app/state.hpp"
#include "engines/state_engine.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"
#include "engines/server.hpp"

using namespace std::chrono_literals;

using test_files::slurp;

// Truncates first, so a shorter text leaves no tail of an older one.
inline void spit(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Polls `done` every 10 ms for at most `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, for a condition that came true during the final sleep.
  return done();
}

// Signal 0 only tests for existence. The guard matters because child_pid answers -1 without a
// child, and kill would take -1 to mean every process it may signal. An exited child that has not
// been reaped still counts as alive.
inline bool process_alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

inline std::filesystem::path stand_in_path() {
  return std::filesystem::path(VC_TEST_BIN_DIR) / "fakes" / "whisper-server";
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(stand_in_path()))
        << "build the stand-in first (target fake_whisper-server): " << stand_in_path();
    data_ = tmp_.path() / "data";
    std::filesystem::create_directories(data_);
    model_ = tmp_.path() / "model.json";
    // An empty object, so the model file exists before any server is started with it.
    set_control(nlohmann::json::object());
    whisper::ServerConfig config;
    config.sidecar = [] { return std::optional<std::filesystem::path>(stand_in_path()); };
    config.installed_paths = {};
    config.start_timeout = 10s;
    config.health_pause = 50ms;
    config.engine_wait = 3s;
    config.engine_wait_pause = 50ms;
    config.reap_timeout = 3s;
    whisper::set_server_config(config);

    Settings s;
    s.model_path = model_.string();
    s.language = "de";
    s.threads = 3;
    state_ = AppState::create(nullptr, nullptr, s, data_);
    app_.manage(state_);
    sign_in();
  }

  void TearDown() override {
    // state_ is null when SetUp stopped at its first assertion.
    if (state_) state::stop_server_locked(*state_);
    EXPECT_TRUE(rt::wait_idle(10s)) << "a task outlived its test";
    whisper::set_server_config({});
  }

  void set_control(const nlohmann::json& j) { spit(model_, j.dump()); }
  // Changes a copy and installs it whole, so settings not touched by the test keep the values from
  // SetUp.
  void configure(const std::function<void(whisper::ServerConfig&)>& change) {
    auto c = whisper::server_config();
    change(c);
    whisper::set_server_config(c);
  }

  void sign_in() { state_->auth.state.replace(AuthSignedIn{"ada@example.com", true}); }
  void sign_out() { state_->auth.state.replace(AuthSignedOut{}); }

  // Returns a shared pointer copied under the lock, so the caller's child object stays valid even
  // if the state drops its own.
  std::shared_ptr<ServerChild> child() {
    std::lock_guard lock(state_->server_child_m);
    return state_->server_child;
  }
  pid_t child_pid() {
    auto c = child();
    return c ? c->pid : -1;
  }
  std::optional<ServerEndpoint> endpoint() {
    std::shared_lock lock(state_->server_endpoint_m);
    return state_->server_endpoint;
  }
  bool is_ready() { return state::server_status(*state_).ready; }
  std::filesystem::path pid_file() const { return data_ / "whisper-server.pid"; }

  std::vector<std::string> events_named(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& [e, payload] : app_.events()) {
      if (e == name) out.push_back(payload);
    }
    return out;
  }

  TempDir tmp_;
  std::filesystem::path data_;
  std::filesystem::path model_;
  std::shared_ptr<AppState> state_;
  FakeApp app_;
};
