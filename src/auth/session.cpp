/*
 * Keeps one account session going from program start to sign-out. The start-up task reads the
 * stored session and hands it to a checker task, which trades the refresh token for new tokens,
 * stores the result and updates the account state until the session is refused, replaced or signed
 * out. The tasks are tied together by the generation counter in the account block: work begun
 * under an older number tests it before it writes and then stands down. Writes and deletions of
 * the stored entry run on the blocking pool under store_lock, while the access token and the
 * checker's handle have a mutex each.
 */
#include "auth/session.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>

#include "app/app.hpp"
#include "app/auth_config.hpp"
#include "auth/mod.hpp"
#include "platform/clock.hpp"
#include "platform/credentials.hpp"
#include "platform/log.hpp"
#include "records/records.hpp"
#include "app/state.hpp"

namespace auth {

namespace {

constexpr std::string_view kNoStore = "no credential store";

// Runs a credential-store job on the blocking pool and waits for it; a job that could not run is logged
// as such and answers nothing.
template <class F>
auto on_pool(F&& job) -> std::optional<std::invoke_result_t<F>> {
  try {
    // An error the job returns passes through inside the optional, and only an exception ends in
    // nullopt. Callers therefore test two levels: whether the job ran, then what it answered.
    return rt::run_blocking(std::forward<F>(job));
  } catch (const std::exception& e) {
    diag::linef("[auth] keychain task failed: {}", e.what());
  } catch (...) {
    diag::line("[auth] keychain task failed: unknown error");
  }
  return std::nullopt;
}

// The difference is taken in 128 bits, where it cannot overflow, and then clamped. With next_due
// saturated at the 64-bit maximum and a clock of -1, the result stays at the maximum instead of
// wrapping to a negative number, which the checker would take for overdue.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  __int128 d = static_cast<__int128>(a) - b;
  if (d > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (d < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

}  // namespace

std::expected<std::optional<StoredSession>, std::string> read_stored_session(platform::CredentialStore* store,
                                                                             std::string_view service) {
  if (!store) return std::unexpected(fmtx::format("keychain unavailable: {}", kNoStore));
  auto secret = store->get(service, kSessionUser);
  if (!secret) return std::unexpected(fmtx::format("keychain read failed: {}", secret.error()));
  // A missing entry is a success with an empty optional, so the restore does not log it as a
  // failure.
  if (!*secret) return std::optional<StoredSession>();
  auto session = records::read_text<StoredSession>(**secret);
  if (!session) return std::unexpected(fmtx::format("stored session is unreadable: {}", session.error()));
  return std::optional<StoredSession>(std::move(*session));
}

std::expected<void, std::string> write_stored_session(platform::CredentialStore* store, std::string_view service,
                                                      const StoredSession& session) {
  std::string text;
  try {
    text = records::write(session);
  } catch (const std::exception& e) {
    return std::unexpected(fmtx::format("session serialize failed: {}", e.what()));
  }
  if (!store) return std::unexpected(fmtx::format("keychain unavailable: {}", kNoStore));
  if (auto r = store->set(service, kSessionUser, text); !r) {
    return std::unexpected(fmtx::format("keychain write failed: {}", r.error()));
  }
  return {};
}

std::expected<void, std::string> delete_stored_session(platform::CredentialStore* store, std::string_view service) {
  if (!store) return std::unexpected(fmtx::format("keychain unavailable: {}", kNoStore));
  if (auto r = store->remove(service, kSessionUser); !r) {
    return std::unexpected(fmtx::format("keychain delete failed: {}", r.error()));
  }
  return {};
}

void store_session_in_background(AppHandle&, AppState& state, const StoredSession& session,
                                 std::uint64_t generation) {
  auto config = state.auth.config();
  auto store = credentials_of(*config);
  AuthBlock& block = state.auth;
  // The job borrows locals by reference, which holds only because on_pool waits for it to finish.
  auto done = on_pool([&]() -> std::expected<void, std::string> {
    // The generation test and the write are one step under this lock. Sign-out raises the counter
    // before its delete asks for the same lock, so either the write comes first and is deleted
    // afterwards, or the test sees the new number and skips the write.
    std::lock_guard lock(block.store_lock);
    // A session that was replaced or signed out meanwhile is not written back.
    if (block.generation.load() != generation) return {};
    return write_stored_session(store.get(), config->service, session);
  });
  if (done && !*done) diag::linef("[auth] {}", done->error());
}

void delete_session_in_background(AppHandle&, AppState& state, std::optional<std::uint64_t> generation) {
  auto config = state.auth.config();
  auto store = credentials_of(*config);
  AuthBlock& block = state.auth;
  auto done = on_pool([&]() -> std::expected<void, std::string> {
    std::lock_guard lock(block.store_lock);
    // sign_out passes no generation and deletes whatever is stored. The checker passes the number
    // it has just raised the counter to, so a further raise before this point leaves the entry
    // alone.
    if (generation && block.generation.load() != *generation) return {};
    return delete_stored_session(store.get(), config->service);
  });
  if (done && !*done) diag::linef("[auth] {}", done->error());
}

void restore_session_at_start(AppHandle& app, std::stop_token stop) {
  std::shared_ptr<AppState> state = app.state();
  if (!state) return;
  AuthBlock& block = state->auth;

  // 1. The restore's generation.
  const std::uint64_t generation = block.generation.fetch_add(1) + 1;
  auto config = block.config();

  // 2. The stored session; any failure counts as none.
  std::optional<StoredSession> session;
  auto store = credentials_of(*config);
  // Three outcomes leave the session empty: the job did not run (logged by on_pool), the read
  // failed (logged below), or there is no entry (silent).
  auto read = on_pool([&] { return read_stored_session(store.get(), config->service); });
  if (read) {
    if (!*read) diag::linef("[auth] {}", read->error());
    else session = std::move(**read);
  }

  // 3-4. Without a session or a client there is nothing to restore (the entry stays for next time).
  auto client = supabase::AuthClient::create(*config);
  if (!client) diag::linef("[auth] {}", client.error());
  if (!session || !client) {
    sign_out_locally_if_current(app, *state, AuthSignedOut{}, generation);
    return;
  }
  if (stop.stop_requested()) return;

  // 5. A session confirmed within the last day counts as signed in at once.
  const std::int64_t now = unix_now(*config);
  // The difference is unsigned, so a verified_at 1000 s in the future gives 2^64 - 1000 and counts
  // as old. An old session leaves the state unchanged here until the first refresh has been
  // answered.
  if (seconds_since(now, session->verified_at) < kOfflineAfter) set_status_if_current(app, *state, *session, generation);

  // 6. The first refresh runs at once.
  start_session_checker(app, state, *client, generation, *session, 0);
}

rt::TaskHandle spawn_restore_session_at_start(AppHandle& app) {
  // The task keeps a bare pointer, so the AppHandle must outlive it.
  AppHandle* handle = &app;
  rt::TaskHandle task = rt::spawn("auth-restore", [handle](std::stop_token stop) {
    restore_session_at_start(*handle, stop);
  });
  if (!task) diag::line("[auth] the session restore could not be started");
  return task;
}

void start_session_checker(AppHandle& app, const std::shared_ptr<AppState>& state, supabase::AuthClient client,
                           std::uint64_t generation, StoredSession session, std::int64_t next_due) {
  AppHandle* handle = &app;
  // The task may already be running before its handle is installed below. It holds shared
  // ownership of the state and its own copies of the client and session.
  rt::TaskHandle task = rt::spawn("auth-checker", [handle, state, client, generation, session,
                                                   next_due](std::stop_token stop) {
    session_checker_loop(*handle, state, client, generation, session, next_due, stop);
  });
  if (!task) {
    diag::line("[auth] the session checker could not be started");
    return;
  }
  AuthBlock& block = state->auth;
  std::optional<rt::TaskHandle> replaced;
  {
    // sign_out raises the generation first and then takes the handle under this mutex. Either the
    // handle is installed in time for sign_out to find and abort it, or the test fails and the new
    // task is aborted here. Testing outside the lock could leave a checker installed after a
    // sign-out.
    std::lock_guard lock(block.checker_task_m);
    if (block.generation.load() != generation) {
      // A newer session (or a sign-out) got here first; its checker stays.
      task.abort();
      return;
    }
    replaced = std::exchange(block.checker_task, task);
  }
  if (replaced) replaced->abort();
}

rt::TaskHandle current_session_checker(AuthBlock& block) {
  std::lock_guard lock(block.checker_task_m);
  return block.checker_task.value_or(rt::TaskHandle{});
}

// Each round makes at most one refresh and then sleeps. The session and next_due parameters are
// the loop's own copies and carry the newest refresh token, confirmation time and schedule from
// one round to the next.
void session_checker_loop(AppHandle& app, const std::shared_ptr<AppState>& state, const supabase::AuthClient& client,
                          std::uint64_t generation, StoredSession session, std::int64_t next_due,
                          std::stop_token stop) {
  AuthBlock& block = state->auth;
  auto config = block.config();
  platform::Clock& clock = clock_of(*config);
  std::int64_t pause = 10;

  while (!stop.stop_requested()) {
    // 1-2. Due by the schedule, or because the confirmation is a day old.
    const std::int64_t now = unix_now(*config);
    const bool signed_in = block.state.is_signed_in();
    // The second condition matters for long token lifetimes: with a week-long token next_due lies
    // days ahead, yet the session is confirmed again after 86,400 s. It applies only while signed
    // in, so once the account is offline next_due alone decides and the retry pause is kept.
    const bool due = now >= next_due || (signed_in && seconds_since(now, session.verified_at) >= kOfflineAfter);

    if (due) {
      // 3.
      supabase::RefreshOutcome outcome = supabase::refresh_session(client, session.refresh_token, stop);
      // 4. A session that was replaced or signed out meanwhile is not touched.
      if (block.generation.load() != generation || stop.stop_requested()) return;

      // 5.
      const std::int64_t now2 = unix_now(*config);
      switch (outcome.kind) {
        case supabase::RefreshOutcome::Kind::success: {
          pause = 10;
          // Counted from the time after the reply, since the request itself may take a while. A
          // lifetime of 3600 s makes the next refresh due in 3300 s, and one of 200 s falls back
          // to the 60 s minimum.
          next_due = next_refresh_due(now2, outcome.tokens.expires_in);
          // The flag is cleared only when the claim succeeds, so a failed claim is repeated after
          // the next successful refresh and does not disturb the session.
          if (block.device_claim_pending.load()) {
            if (supabase::claim_device_session(client, outcome.tokens.access_token, stop)) {
              block.device_claim_pending.store(false);
            }
          }
          {
            // sign_out raises the generation before it empties the token under this mutex, so
            // testing here keeps an old token from reappearing after a sign-out.
            std::lock_guard lock(block.access_token_m);
            if (block.generation.load() == generation) block.access_token = outcome.tokens.access_token;
          }
          // The next round must send the refresh token from this reply, and a verified_at of now2
          // starts the day before going offline anew.
          session = StoredSession{outcome.tokens.refresh_token, outcome.tokens.user.email, now2,
                                  outcome.tokens.user.app_metadata.local_transcription};
          store_session_in_background(app, *state, session, generation);
          set_status_if_current(app, *state, session, generation);
          break;
        }
        case supabase::RefreshOutcome::Kind::retry: {
          diag::linef("[auth] session check will retry: {}", outcome.text);
          next_due = now2 + pause;
          // Failed attempts are spaced 10, 20, 40, 60 and then 60 s apart, since 40 * 2 = 80 is
          // cut to 60. A success resets the pause to 10.
          pause = pause * 2 < 60 ? pause * 2 : 60;
          // The call answers false when the account is offline already, so the window comes up on
          // the change to offline and not on each later failure.
          if (seconds_since(now2, session.verified_at) >= kOfflineAfter &&
              sign_out_locally_if_current(app, *state, AuthOffline{}, generation)) {
            app.show_main_window();
          }
          break;
        }
        case supabase::RefreshOutcome::Kind::gone: {
          diag::linef("[auth] session refused: {}", outcome.text);
          std::uint64_t expected = generation;
          // The exchange succeeds only if nothing else has raised the counter. With generation 7
          // it becomes 8, and the deletion and state change then run under 8; if it is already 8,
          // both are left to whoever raised it.
          if (block.generation.compare_exchange_strong(expected, generation + 1)) {
            delete_session_in_background(app, *state, generation + 1);
            if (sign_out_locally_if_current(app, *state, AuthSignedOut{}, generation + 1)) app.show_main_window();
          }
          return;
        }
      }
    }

    // 7. Wake when the next attempt falls due, and at least once a minute.
    std::int64_t d = saturating_sub(next_due, unix_now(*config));
    // An overdue attempt gives zero or less and is raised to 1 s so that the loop does not spin. A
    // wait of 3300 s is cut to 60, which lets the day-old test above run in between.
    if (d < 2) d = 1;
    d = std::min<std::int64_t>(d, 60);
    if (!clock.sleep_for(std::chrono::seconds(d), stop)) return;
  }
}

void sign_out(AppHandle& app, const std::shared_ptr<AppState>& state) {
  AuthBlock& block = state->auth;
  // 1. Anything still working for the old session stands down.
  block.generation.fetch_add(1);
  // 2.
  std::optional<rt::TaskHandle> checker;
  {
    std::lock_guard lock(block.checker_task_m);
    checker = std::move(block.checker_task);
    // Moving from an optional leaves it engaged with a moved-from value, so the reset is what
    // marks the checker as gone. The token below is handled the same way.
    block.checker_task.reset();
  }
  if (checker) checker->abort();
  // 3.
  std::optional<std::string> token;
  {
    std::lock_guard lock(block.access_token_m);
    token = std::move(block.access_token);
    block.access_token.reset();
  }
  // 4-5.
  delete_session_in_background(app, *state);
  sign_out_locally(app, *state, AuthSignedOut{});
  // 6. The service is told in the background.
  auto client = supabase::AuthClient::create(*block.config());
  // The local sign-out is complete by now and does not depend on this request. Without a token the
  // request could not be authorized, so it is not sent.
  if (client && token) supabase::sign_out_on_server(*client, std::move(*token));
}

std::expected<void, std::string> delete_account(AppHandle& app, const std::shared_ptr<AppState>& state,
                                                std::stop_token stop) {
  AuthBlock& block = state->auth;
  auto client = supabase::AuthClient::create(*block.config());
  if (!client) return std::unexpected(client.error());
  std::optional<std::string> token;
  {
    std::lock_guard lock(block.access_token_m);
    // Copied, not moved: if the deletion is refused, the session must go on with its token.
    token = block.access_token;
  }
  if (!token) return std::unexpected(std::string(kSignInAgain));
  if (auto r = supabase::call_rpc_checked(*client, "delete_my_account", *token, nlohmann::ordered_json::object(), stop);
      !r) {
    return std::unexpected(r.error());
  }
  // Reached only after the service has confirmed the deletion, so a failure above leaves the user
  // signed in and the stored entry in place.
  sign_out(app, state);
  return {};
}

}  // namespace auth
