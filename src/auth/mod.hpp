#pragma once
// The account state's two writers and "auth:changed", the start of a session after a successful grant,
// and the two sign-in flows (browser with PKCE through the loopback listener, e-mail and password).
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "auth/supabase.hpp"
#include "records/account.hpp"

class AppHandle;
struct AppState;
struct AuthBlock;

namespace auth {

inline constexpr std::string_view kChangedEvent = "auth:changed";
inline constexpr std::string_view kSignInCancelled = "SIGN_IN_CANCELLED";
inline constexpr std::string_view kSignInTimedOut = "Sign-in timed out. Try again.";
inline constexpr std::string_view kBadEmail = "Enter the account's email address.";
inline constexpr std::string_view kBadPassword = "Enter the account's password.";

// ---- the account state's writers ----

// Makes the state signed_in with the session's e-mail and flag; starts the local engine when the state
// was not signed_in before, and emits "auth:changed" when the value changed.
void set_status(AppHandle& app, AppState& state, const StoredSession& session);
// The same, but only while the session generation is still `generation` (tested under the state's write
// lock, so a sign-out that ran in between wins). Answers whether it wrote.
bool set_status_if_current(AppHandle& app, AppState& state, const StoredSession& session, std::uint64_t generation);

// Makes the state `next` (signed_out or offline), drops the access token, stops the engines and emits
// "auth:changed" (every time, also when the value did not change).
void sign_out_locally(AppHandle& app, AppState& state, AuthStatus next);
// The same, but only while the generation is still `generation`, and for offline only when the state is
// not offline already. Answers whether it wrote.
bool sign_out_locally_if_current(AppHandle& app, AppState& state, AuthStatus next, std::uint64_t generation);

// ---- sign-in ----

// Opens the address in the default browser; "Couldn't open your browser: {}".
std::expected<void, std::string> open_sign_in_page(AppHandle& app, std::string_view address);

struct Credentials {
  std::string email;  // trimmed
  std::string password;
};
// The trimmed address (exactly one "@" with text on both sides, at most 254 characters) and the password
// as typed (1 to 256 characters); the address is checked first.
std::expected<Credentials, std::string> check_credentials_input(std::string_view email, std::string_view password);

// Takes the pending browser sign-in's canceller out and drops it, which ends that sign-in.
void cancel_pending_sign_in(AuthBlock& block);

// Turns a successful grant into the running session and answers the state to reply with. Never fails.
AuthStatus begin_session(AppHandle& app, const std::shared_ptr<AppState>& state, const TokenResponse& tokens,
                         const supabase::AuthClient& client, std::stop_token stop = {});

// The bodies of "sign_in" and "sign_in_with_email".
std::expected<AuthStatus, std::string> sign_in(AppHandle& app, const std::shared_ptr<AppState>& state,
                                               SignInProvider provider, std::stop_token stop = {});
std::expected<AuthStatus, std::string> sign_in_with_email(AppHandle& app, const std::shared_ptr<AppState>& state,
                                                          std::string_view email, std::string_view password,
                                                          std::stop_token stop = {});

// ---- time arithmetic ----

// When the next refresh falls due: 300 s before the access token expires, never sooner than 60 s from
// `now`; saturates instead of wrapping for absurd lifetimes.
std::int64_t next_refresh_due(std::int64_t now, std::uint64_t expires_in);
// now - then as an unsigned difference (a `then` in the future gives a huge value).
std::uint64_t seconds_since(std::int64_t now, std::int64_t then);

// A shared owner of `state` for work that outlives the call: the registered state when it is this one,
// otherwise a non-owning pointer.
std::shared_ptr<AppState> shared_state(AppHandle& app, AppState& state);

}  // namespace auth
