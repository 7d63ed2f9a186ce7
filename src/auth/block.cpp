/*
 * Keeps the one sign-in status behind a shared mutex, so reads run side by side while a write
 * excludes them, and decides which commands may run without a sign-in.
 */
#include "auth/block.hpp"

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

// After the swap `next` holds the displaced status, so the caller gets exactly what this write
// replaced.
AuthStatus AuthState::replace(AuthStatus next) {
  std::unique_lock lock(m_);
  std::swap(value_, next);
  return next;
}
