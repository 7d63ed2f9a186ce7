/*
 * Turns a browser callback or an email and password into a signed-in session, and undoes it again
 * on sign-out. Both kinds of sign-in end in begin_session, which claims the device session, takes
 * a new generation, stores the session and publishes the status. Writers that pass a generation
 * have it compared inside replace_if, so work left over from an earlier session is refused. An
 * accepted status write also runs the engine hooks and sends the status event where the change
 * calls for it.
 */
#include "auth/mod.hpp"

#include <limits>
#include <mutex>
#include <optional>

#include "app/app.hpp"
#include "app/auth_config.hpp"
#include "auth/loopback.hpp"
#include "auth/session.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/opener.hpp"
#include "records/records.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "app/state.hpp"
#include "platform/text_ws.hpp"

namespace auth {

namespace {

// Reads the status afresh, so the event carries what holds at this moment, which may be newer than
// the write that led here. A failed emit is only logged; the status stays changed.
void emit_status(AppHandle& app, AppState& state) {
  AuthStatus now = state.auth.state.status();
  std::string error;
  if (!app.emit(std::string(kChangedEvent), records::write(now), &error)) {
    diag::linef("[auth] status event failed: {}", error);
  }
}

// Without a generation the write is unconditional. With one it returns false, and touches neither
// engines nor event, once the generation has moved on.
bool write_signed_in(AppHandle& app, AppState& state, const StoredSession& session,
                     std::optional<std::uint64_t> generation) {
  AuthStatus next = AuthSignedIn{session.email, session.local_transcription};
  auto old = state.auth.state.replace_if(next, [&](const AuthStatus&) {
    return !generation || state.auth.generation.load() == *generation;
  });
  if (!old) return false;
  // Engines start only on the step into signed in; rewriting a signed-in status with another email
  // or local_transcription just sends the event.
  if (!std::holds_alternative<AuthSignedIn>(*old)) {
    auto hooks = engines_of(*state.auth.config());
    if (hooks.start_engine_on_sign_in) hooks.start_engine_on_sign_in(app, state);
  }
  if (*old != next) emit_status(app, state);
  return true;
}

bool write_signed_out(AppHandle& app, AppState& state, AuthStatus next, std::optional<std::uint64_t> generation) {
  // Read here because `next` is moved away in the following statement.
  const bool to_offline = std::holds_alternative<AuthOffline>(next);
  // With a generation, offline over offline is refused, so a repeated offline report neither shuts
  // the engines down again nor repeats the event. Without one the write goes through whatever the
  // current status is.
  auto old = state.auth.state.replace_if(std::move(next), [&](const AuthStatus& current) {
    if (!generation) return true;
    if (state.auth.generation.load() != *generation) return false;
    return !(to_offline && std::holds_alternative<AuthOffline>(current));
  });
  if (!old) return false;
  {
    std::lock_guard lock(state.auth.access_token_m);
    state.auth.access_token.reset();
  }
  auto hooks = engines_of(*state.auth.config());
  if (hooks.shutdown_engines) hooks.shutdown_engines(app, state);
  emit_status(app, state);
  return true;
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9, and A9 & C0 is
// 80, so it counts once.
std::size_t scalar_count(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  }
  return n;
}

// The three branches of a waiting browser sign-in; the first to finish decides, and its finish stops
// the others.
class Race {
 public:
  enum class Winner { none, callback, cancelled, timed_out };
  // The winner is recorded before the stop goes out, so a branch woken by it finds the verdict in
  // place; later calls change nothing. The lock is released first because request_stop runs stop
  // callbacks on this thread.
  void finish(Winner w) {
    {
      std::lock_guard lock(m_);
      if (winner_ == Winner::none) winner_ = w;
    }
    stop_.request_stop();
  }
  Winner winner() const {
    std::lock_guard lock(m_);
    return winner_;
  }
  std::stop_token token() const { return stop_.get_token(); }

 private:
  mutable std::mutex m_;
  Winner winner_ = Winner::none;
  std::stop_source stop_;
};

}  // namespace

void set_status(AppHandle& app, AppState& state, const StoredSession& session) {
  write_signed_in(app, state, session, std::nullopt);
}

bool set_status_if_current(AppHandle& app, AppState& state, const StoredSession& session, std::uint64_t generation) {
  return write_signed_in(app, state, session, generation);
}

void sign_out_locally(AppHandle& app, AppState& state, AuthStatus next) {
  write_signed_out(app, state, std::move(next), std::nullopt);
}

bool sign_out_locally_if_current(AppHandle& app, AppState& state, AuthStatus next, std::uint64_t generation) {
  return write_signed_out(app, state, std::move(next), generation);
}

// An open_url in the configuration takes precedence over the platform's opener; without app state
// the default configuration decides.
std::expected<void, std::string> open_sign_in_page(AppHandle& app, std::string_view address) {
  auto state = app.state();
  auto config = state ? state->auth.config() : default_config();
  auto opened = config->open_url ? config->open_url(address) : platform::open_url(address);
  if (!opened) return std::unexpected(fmtx::format("Couldn't open your browser: {}", opened.error()));
  return {};
}

std::expected<Credentials, std::string> check_credentials_input(std::string_view email, std::string_view password) {
  std::string_view trimmed = text::trim_view(email);
  std::size_t at = trimmed.find('@');
  // One '@' with text on both sides: "a@b" passes (at = 1, 2 < 3), "a@" and "@b" do not. The
  // limits count code points, not bytes, and the password is not trimmed, since spaces may belong
  // to it.
  bool email_ok = at != std::string_view::npos && at > 0 && at + 1 < trimmed.size() &&
                  trimmed.find('@', at + 1) == std::string_view::npos && scalar_count(trimmed) <= 254;
  if (!email_ok) return std::unexpected(std::string(kBadEmail));
  std::size_t pw = scalar_count(password);
  if (pw == 0 || pw > 256) return std::unexpected(std::string(kBadPassword));
  return Credentials{std::string(trimmed), std::string(password)};
}

void cancel_pending_sign_in(AuthBlock& block) {
  std::optional<rt::OneshotSender<bool>> pending;
  {
    std::lock_guard lock(block.pending_sign_in_m);
    pending = std::move(block.pending_sign_in);
    // A moved-from optional still counts as holding a value; the reset is what marks the slot
    // empty.
    block.pending_sign_in.reset();
  }
  // Dropped outside the lock; the waiting sign-in sees its channel end.
}

// Refreshes 300 seconds before expiry, or 60 seconds from now when the lifetime is 360 seconds or
// less: 3600 gives now + 3300, 361 gives now + 61, 0 gives now + 60. The sum is taken in 128 bits,
// so a huge lifetime is capped at the largest value instead of overflowing.
std::int64_t next_refresh_due(std::int64_t now, std::uint64_t expires_in) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  __int128 lead = expires_in >= 361 ? static_cast<__int128>(expires_in - 300) : 60;
  __int128 due = static_cast<__int128>(now) + lead;
  return due > kMax ? kMax : static_cast<std::int64_t>(due);
}

// Subtracts unsigned, which cannot overflow as signed arithmetic could. A `then` after `now` wraps
// to a huge count: 100 and 101 give 2^64 - 1.
std::uint64_t seconds_since(std::int64_t now, std::int64_t then) {
  return static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(then);
}

std::shared_ptr<AppState> shared_state(AppHandle& app, AppState& state) {
  auto registered = app.state();
  if (registered.get() == &state) return registered;
  // Aliases an empty owner: the pointer is usable but keeps nothing alive, so the caller must make
  // `state` outlast it.
  return std::shared_ptr<AppState>(std::shared_ptr<AppState>(), &state);
}

AuthStatus begin_session(AppHandle& app, const std::shared_ptr<AppState>& state, const TokenResponse& tokens,
                         const supabase::AuthClient& client, std::stop_token stop) {
  AuthBlock& block = state->auth;
  // Two sign-ins that finish together take turns; the second finds the first signed in.
  std::lock_guard serial(block.begin_session_m);

  // 1. Already signed in: this session is abandoned.
  AuthStatus current = block.state.status();
  if (std::holds_alternative<AuthSignedIn>(current)) return current;

  // 2. A browser sign-in still waiting ends.
  cancel_pending_sign_in(block);

  // 3. The service ends this account's other desktop session.
  if (auto claimed = supabase::claim_device_session(client, tokens.access_token, stop); !claimed) {
    diag::linef("[auth] will retry signing out this account's other session of this device type: {}",
                claimed.error());
    // A failed claim does not fail the sign-in; the flag records that the claim is still owed.
    block.device_claim_pending.store(true);
  } else {
    block.device_claim_pending.store(false);
  }

  // 4-5. This session's generation and the first refresh.
  const std::uint64_t generation = block.generation.fetch_add(1) + 1;
  auto config = block.config();
  const std::int64_t now = unix_now(*config);
  const std::int64_t due = next_refresh_due(now, tokens.expires_in);

  // 6. The access token lives in memory only.
  {
    std::lock_guard lock(block.access_token_m);
    // Compared again under the token's lock, so a session already superseded does not publish its
    // token.
    if (block.generation.load() == generation) block.access_token = tokens.access_token;
  }

  // 7. The stored session, so that the next start finds it.
  StoredSession stored{tokens.refresh_token, tokens.user.email, now, tokens.user.app_metadata.local_transcription};
  store_session_in_background(app, *state, stored, generation);

  // 8-10. Signed in, the checker, the window.
  if (set_status_if_current(app, *state, stored, generation)) {
    start_session_checker(app, state, client, generation, stored, due);
    app.show_main_window();
  }
  // Read back rather than assumed: if the generation moved on, the caller learns the status that
  // really holds.
  return block.state.status();
}

std::expected<AuthStatus, std::string> sign_in(AppHandle& app, const std::shared_ptr<AppState>& state,
                                               SignInProvider provider, std::stop_token stop) {
  AuthBlock& block = state->auth;
  // 1.
  AuthStatus current = block.state.status();
  if (std::holds_alternative<AuthSignedIn>(current)) return current;

  // 2.
  auto config = block.config();
  auto client = supabase::AuthClient::create(*config);
  if (!client) return std::unexpected(client.error());

  // 3. This sign-in's canceller replaces (and so ends) any earlier one.
  auto [tx, rx] = rt::oneshot<bool>();
  {
    // Declared outside the locked block, so the earlier sender is destroyed after the mutex is
    // released.
    std::optional<rt::OneshotSender<bool>> previous;
    {
      std::lock_guard lock(block.pending_sign_in_m);
      previous = std::move(block.pending_sign_in);
      block.pending_sign_in = std::move(tx);
    }
  }

  // 4.
  auto pkce = pkce_pair();
  if (!pkce) return std::unexpected(fmtx::format("Couldn't start sign-in: {}", pkce.error()));

  // 5. The limit runs from here, before the listener is bound.
  const auto deadline = clock_of(*config).steady_now() + config->sign_in_limit;

  // 6. The wait, the cancel handle and the limit race; the first to finish stops the others.
  auto race = std::make_shared<Race>();
  // A stop from the caller counts as a cancel; if it was requested already, this runs at once.
  std::stop_callback aborted(stop, [race] { race->finish(Race::Winner::cancelled); });
  auto receiver = std::make_shared<rt::OneshotReceiver<bool>>(std::move(rx));
  rt::TaskHandle cancel_branch = rt::spawn("sign-in-cancel", [race, receiver](std::stop_token t) {
    // The result is ignored because a sent value and a dropped sender both mean cancel.
    receiver->recv(t);
    if (!t.stop_requested()) race->finish(Race::Winner::cancelled);
  });
  rt::TaskHandle timer_branch = rt::spawn("sign-in-timer", [race, config, deadline](std::stop_token t) {
    if (clock_of(*config).sleep_until(deadline, t)) race->finish(Race::Winner::timed_out);
  });
  std::expected<std::string, std::string> code = std::unexpected(std::string(kSignInCancelled));
  if (cancel_branch && timer_branch) {
    // Runs on the calling thread; a cancel or timeout ends it through the race's token.
    code = loopback::wait_for_callback(*client, provider, pkce->challenge, app, race->token());
    // Called for a failed wait as well. If a cancel or the limit came first, this changes nothing
    // and that verdict stands.
    race->finish(Race::Winner::callback);
  } else {
    race->finish(Race::Winner::callback);
    code = std::unexpected(std::string("Couldn't start sign-in: no task could be started"));
  }
  // Both tasks are told to stop before either is waited for.
  cancel_branch.abort();
  timer_branch.abort();
  cancel_branch.wait();
  timer_branch.wait();

  // 7.
  switch (race->winner()) {
    // The verdict outranks `code`: a code that arrived after the cancel or the limit is dropped
    // here.
    case Race::Winner::cancelled:
      return std::unexpected(std::string(kSignInCancelled));
    case Race::Winner::timed_out:
      return std::unexpected(std::string(kSignInTimedOut));
    default:
      break;
  }
  if (!code) return std::unexpected(code.error());

  // 8. The code for tokens.
  nlohmann::ordered_json body;
  body["auth_code"] = *code;
  // The verifier matches the challenge sent in the sign-in address, which ties this grant to the
  // sign-in that asked for it.
  body["code_verifier"] = pkce->verifier;
  // Takes the caller's `stop`, since the race's own token is already stopped by now.
  auto tokens = supabase::sign_in_grant(*client, "pkce", body, stop);
  if (!tokens) return std::unexpected(tokens.error());

  // 9.
  return begin_session(app, state, *tokens, *client, stop);
}

// Leaves a waiting browser sign-in alone until begin_session, so a refused password does not end
// it.
std::expected<AuthStatus, std::string> sign_in_with_email(AppHandle& app, const std::shared_ptr<AppState>& state,
                                                          std::string_view email, std::string_view password,
                                                          std::stop_token stop) {
  AuthStatus current = state->auth.state.status();
  if (std::holds_alternative<AuthSignedIn>(current)) return current;

  auto input = check_credentials_input(email, password);
  if (!input) return std::unexpected(input.error());

  auto client = supabase::AuthClient::create(*state->auth.config());
  if (!client) return std::unexpected(client.error());

  nlohmann::ordered_json body;
  body["email"] = input->email;
  body["password"] = input->password;
  auto tokens = supabase::sign_in_grant(*client, "password", body, stop);
  if (!tokens) return std::unexpected(tokens.error());
  return begin_session(app, state, *tokens, *client, stop);
}

}  // namespace auth
