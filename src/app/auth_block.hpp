#pragma once
// The account part of the application state. Every member is guarded on its own, and no operation holds two
// of these locks at once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/auth_config.hpp"
#include "records/account.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

// The account state: one AuthStatus value under a read-write lock.
class AuthState {
 public:
  // A copy of the current value, read under the read lock.
  AuthStatus status() const;
  bool is_signed_in() const;
  // True when signed in; otherwise only for the four sign-in commands.
  bool allows_command(std::string_view command) const;
  // Replaces the value under the write lock and answers the previous one.
  AuthStatus replace(AuthStatus next);
  // As replace, but only when `allowed(current)` holds; the test runs under the same write lock as the
  // swap, so a writer that checks the session generation there cannot overwrite a newer sign-out.
  // Answers the previous value, or nothing when the value was left alone.
  std::optional<AuthStatus> replace_if(AuthStatus next, const std::function<bool(const AuthStatus&)>& allowed);

  static bool is_allow_listed(std::string_view command);

 private:
  mutable std::shared_mutex m_;
  AuthStatus value_ = AuthChecking{};
};

struct AuthBlock {
  std::mutex access_token_m;
  std::optional<std::string> access_token;

  std::mutex checker_task_m;
  std::optional<rt::TaskHandle> checker_task;

  AuthState state;

  // The cancel handle of a running browser sign-in: dropping or firing the sender ends it.
  std::mutex pending_sign_in_m;
  std::optional<rt::OneshotSender<bool>> pending_sign_in;

  std::atomic<std::uint64_t> generation{0};
  // Guards no data: serialises writes and deletes of the stored session.
  std::mutex store_lock;
  std::atomic<bool> device_claim_pending{false};

  // Held for the whole of a session start, so that two sign-ins finishing together take turns.
  std::mutex begin_session_m;

  // The account service's address and key, the time limits and the platform services this block works
  // with: the build's values unless a test installed its own.
  std::shared_ptr<const auth::AuthConfig> config() const;
  void set_config(std::shared_ptr<const auth::AuthConfig> config);

 private:
  mutable std::mutex config_m_;
  std::shared_ptr<const auth::AuthConfig> config_;
};
