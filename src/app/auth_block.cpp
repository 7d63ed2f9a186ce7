/*
 * Holds the current sign-in status and the account configuration, each behind its own lock.
 * Readers take the status lock shared and leave with a copy or a yes/no, while both replace
 * functions take it exclusively and hand back the displaced value. The command check builds on
 * these reads.
 */
#include "app/auth_block.hpp"

#include <array>
#include <mutex>

AuthStatus AuthState::status() const {
  std::shared_lock lock(m_);
  return value_;
}

bool AuthState::is_signed_in() const {
  std::shared_lock lock(m_);
  return std::holds_alternative<AuthSignedIn>(value_);
}

bool AuthState::is_allow_listed(std::string_view command) {
  static constexpr std::array<std::string_view, 4> kAllowed = {"sign_in", "auth_status", "cancel_sign_in",
                                                               "sign_in_with_email"};
  for (auto name : kAllowed) {
    if (name == command) return true;
  }
  return false;
}

bool AuthState::allows_command(std::string_view command) const {
  return is_signed_in() || is_allow_listed(command);
}

AuthStatus AuthState::replace(AuthStatus next) {
  std::unique_lock lock(m_);
  // After the swap `next` holds the old value, so returning it needs no extra copy.
  std::swap(value_, next);
  return next;
}

std::optional<AuthStatus> AuthState::replace_if(AuthStatus next,
                                                const std::function<bool(const AuthStatus&)>& allowed) {
  std::unique_lock lock(m_);
  // An empty `allowed` permits the swap. The test must not call status() or is_signed_in() on this
  // object, since m_ is already held and is not recursive.
  if (allowed && !allowed(value_)) return std::nullopt;
  std::swap(value_, next);
  return next;
}

std::shared_ptr<const auth::AuthConfig> AuthBlock::config() const {
  {
    std::lock_guard lock(config_m_);
    if (config_) return config_;
  }
  return auth::default_config();
}

void AuthBlock::set_config(std::shared_ptr<const auth::AuthConfig> config) {
  std::lock_guard lock(config_m_);
  config_ = std::move(config);
}
