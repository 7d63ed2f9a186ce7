#pragma once
// The session kept in the credential store, the restore at start, the background checker that refreshes
// the session (and turns the account offline or signs it out), and the user's sign-out and account
// deletion.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "auth/supabase.hpp"
#include "records/account.hpp"
#include "runtime/task.hpp"

class AppHandle;
struct AppState;
struct AuthBlock;

namespace platform {
class CredentialStore;
}

namespace auth {

// The credential store's user name of the stored session.
inline constexpr std::string_view kSessionUser = "session";
inline constexpr std::string_view kSignInAgain = "Sign in again before deleting your account.";
// A confirmation older than this turns the account offline while the service cannot be reached.
inline constexpr std::uint64_t kOfflineAfter = 86'400;

// ---- the credential store (blocking: call them on the blocking pool) ----

// The stored session, none, or "keychain unavailable: {}" / "keychain read failed: {}" /
// "stored session is unreadable: {}".
std::expected<std::optional<StoredSession>, std::string> read_stored_session(platform::CredentialStore* store,
                                                                             std::string_view service);
// "session serialize failed: {}" / "keychain unavailable: {}" / "keychain write failed: {}".
std::expected<void, std::string> write_stored_session(platform::CredentialStore* store, std::string_view service,
                                                      const StoredSession& session);
// A missing entry counts as deleted; "keychain unavailable: {}" / "keychain delete failed: {}".
std::expected<void, std::string> delete_stored_session(platform::CredentialStore* store, std::string_view service);

// Writes the session on the blocking pool under the store's write lock, unless the session generation
// has moved past `generation`; waits for it. Failures are only logged.
void store_session_in_background(AppHandle& app, AppState& state, const StoredSession& session,
                                 std::uint64_t generation);
// Deletes the stored session the same way; with a `generation`, only while that is still current.
void delete_session_in_background(AppHandle& app, AppState& state,
                                  std::optional<std::uint64_t> generation = std::nullopt);

// ---- restore and checker ----

// The start-up task: reads the stored session, sets the state and starts the checker.
void restore_session_at_start(AppHandle& app, std::stop_token stop = {});
// Starts the above as a task (the setup hook's call).
rt::TaskHandle spawn_restore_session_at_start(AppHandle& app);

// Starts the checker loop as a task and keeps its handle in the account block, aborting the one it
// replaces. A checker whose generation is no longer current when it would be installed is aborted instead.
void start_session_checker(AppHandle& app, const std::shared_ptr<AppState>& state, supabase::AuthClient client,
                           std::uint64_t generation, StoredSession session, std::int64_t next_due);
void session_checker_loop(AppHandle& app, const std::shared_ptr<AppState>& state, const supabase::AuthClient& client,
                          std::uint64_t generation, StoredSession session, std::int64_t next_due,
                          std::stop_token stop);
// The running checker's handle (empty when none runs).
rt::TaskHandle current_session_checker(AuthBlock& block);

// ---- sign-out and deletion ----

// Ends the session here (generation, checker, token, stored entry, state) and asks the service to end it
// too without waiting for it. Never fails.
void sign_out(AppHandle& app, const std::shared_ptr<AppState>& state);
// The body of "delete_account".
std::expected<void, std::string> delete_account(AppHandle& app, const std::shared_ptr<AppState>& state,
                                                std::stop_token stop = {});

}  // namespace auth
