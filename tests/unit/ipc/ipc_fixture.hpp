#pragma once
// A signed-out application state over a temporary data folder, and a helper that sends one request and
// waits for its reply.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "store/history.hpp"
#include "ipc/mod.hpp"
#include "runtime/task.hpp"
#include "app/state.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"
#include "store/vault.hpp"

struct Outcome {
  bool handled = false;
  std::optional<ipc::Reply> reply;  // none: nothing was replied in time
};

class IpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.path() / "data";
    std::filesystem::create_directories(data_);
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    store_ = std::make_shared<HistoryStore>(data_ / "history.json", data_ / "audio", vault::Vault::with_key(key));
    state_ = AppState::create(nullptr, store_, Settings{}, data_);
    app_.manage(state_);
  }

  // Asynchronous commands finish their tasks just after replying; none may outlive the fixture.
  void TearDown() override { rt::wait_idle(std::chrono::seconds(5)); }

  void set_auth(AuthStatus s) { state_->auth.state.replace(std::move(s)); }
  void sign_in() { set_auth(AuthSignedIn{"ada@example.com", true}); }

  // Sends one request through the gate (or straight to the dispatcher) and waits for the reply. A request
  // that was not handled is not waited for.
  Outcome call(const ipc::CommandTable& table, const std::string& cmd, nlohmann::json args = nullptr,
               bool through_gate = true, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto promise = std::make_shared<std::promise<ipc::Reply>>();
    auto future = promise->get_future();
    ipc::Request r{cmd, std::move(args), [promise](ipc::Reply rep) { promise->set_value(std::move(rep)); }};
    Outcome o;
    o.handled = through_gate ? ipc::auth_gate(table, app_, std::move(r)) : ipc::invoke_handler(table, app_, std::move(r));
    if (!o.handled) wait = std::chrono::milliseconds(0);
    if (future.wait_for(wait) == std::future_status::ready) o.reply = future.get();
    return o;
  }
  Outcome call(const std::string& cmd, nlohmann::json args = nullptr) {
    return call(ipc::command_table(), cmd, std::move(args));
  }

  // The JSON text of a successful reply, or "error: <text>".
  static std::string text_of(const Outcome& o) {
    if (!o.handled) return "not handled";
    if (!o.reply) return "no reply";
    switch (o.reply->kind) {
      case ipc::Reply::Kind::json: return o.reply->body;
      case ipc::Reply::Kind::bytes: return "bytes: " + o.reply->body;
      case ipc::Reply::Kind::error: return "error: " + o.reply->body;
    }
    return {};
  }

  TempDir tmp_;
  std::filesystem::path data_;
  FakeApp app_;
  std::shared_ptr<HistoryStore> store_;
  std::shared_ptr<AppState> state_;
};
