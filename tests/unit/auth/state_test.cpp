// The account state's two writers: transitions, "auth:changed", the engines and the generation guard.
#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "platform/log.hpp"

namespace {

// The session differs between tests just in its address and its local flag, the two values that
// reach both the signed-in status and the event JSON. The token and the zero are fixed fillers
// that no test here compares.
StoredSession session_of(const std::string& email, bool local) { return StoredSession{"rt", email, 0, local}; }

// The steps share one state and run in order, so each row gives the running totals after its call,
// not the change it made. The start count stays at 1 because the status leaves AuthChecking once.
// A new flag or a new address while signed in emits an event without starting the engine again.
TEST_F(AuthTest, SignedInStartsTheEngineOnlyWhenComingFromAnotherState) {
  EXPECT_TRUE(std::holds_alternative<AuthChecking>(status()));
  struct Step {
    std::string email;
    bool local;
    int starts_after;
    std::vector<std::string> events_after;
  } steps[] = {
      {"ada@example.com", true, 1, {signed_in_json("ada@example.com", true)}},
      {"ada@example.com", true, 1, {signed_in_json("ada@example.com", true)}},  // same: nothing
      {"ada@example.com", false, 1,
       {signed_in_json("ada@example.com", true), signed_in_json("ada@example.com", false)}},
      {"bob@example.com", false, 1,
       {signed_in_json("ada@example.com", true), signed_in_json("ada@example.com", false),
        signed_in_json("bob@example.com", false)}},
  };
  for (const auto& s : steps) {
    auth::set_status(app_, *state_, session_of(s.email, s.local));
    EXPECT_EQ(engine_starts_.load(), s.starts_after) << s.email;
    EXPECT_EQ(app_.auth_events(), s.events_after) << s.email;
  }
  EXPECT_EQ(status(), AuthStatus(AuthSignedIn{"bob@example.com", false}));
}

// Unlike a repeated sign-in, a repeated sign-out is not swallowed: the second AuthSignedOut emits
// its event and calls the stop hook again.
TEST_F(AuthTest, SigningOutAlwaysEmitsDropsTheTokenAndStopsTheEngines) {
  auth::set_status(app_, *state_, session_of("ada@example.com", false));
  {
    // The token is planted by hand under its own mutex. The inner block ends the lock before
    // sign_out_locally runs, because that call has to clear the same field.
    std::lock_guard lock(state_->auth.access_token_m);
    state_->auth.access_token = "at-secret";
  }
  auth::sign_out_locally(app_, *state_, AuthOffline{});
  EXPECT_EQ(access_token(), std::nullopt);
  auth::sign_out_locally(app_, *state_, AuthSignedOut{});
  auth::sign_out_locally(app_, *state_, AuthSignedOut{});
  // One stop for the move to offline and one for each of the two sign-outs.
  EXPECT_EQ(engine_stops_.load(), 3);
  EXPECT_EQ(app_.auth_events(), (std::vector<std::string>{signed_in_json("ada@example.com"), kOfflineJson,
                                                          kSignedOutJson, kSignedOutJson}));
  // Back from offline to signed in starts the engine again.
  auth::sign_out_locally(app_, *state_, AuthOffline{});
  auth::set_status(app_, *state_, session_of("ada@example.com", false));
  EXPECT_EQ(engine_starts_.load(), 2);
  EXPECT_EQ(app_.auth_events().back(), signed_in_json("ada@example.com"));
  EXPECT_EQ(app_.shown.load(), 0);  // neither writer shows the window
}

// A guarded writer carries the generation it started with and writes only if the state still holds
// that number. Here the state holds 7, so a caller with 6 must change nothing: no status, no event
// and no engine call.
TEST_F(AuthTest, GuardedWritersLoseToANewerGeneration) {
  state_->auth.generation.store(7);
  EXPECT_FALSE(auth::set_status_if_current(app_, *state_, session_of("ada@example.com", false), 6));
  EXPECT_FALSE(auth::sign_out_locally_if_current(app_, *state_, AuthSignedOut{}, 6));
  EXPECT_TRUE(std::holds_alternative<AuthChecking>(status()));
  EXPECT_TRUE(app_.auth_events().empty());
  // Neither counter can go below zero, so a zero sum proves that both are zero.
  EXPECT_EQ(engine_starts_.load() + engine_stops_.load(), 0);

  // The same call succeeds once with the current generation and then returns false, so a false
  // result can also mean that the state was already offline.
  EXPECT_TRUE(auth::sign_out_locally_if_current(app_, *state_, AuthOffline{}, 7));
  // offline never turns offline again.
  EXPECT_FALSE(auth::sign_out_locally_if_current(app_, *state_, AuthOffline{}, 7));
  EXPECT_TRUE(auth::set_status_if_current(app_, *state_, session_of("ada@example.com", false), 7));
  EXPECT_EQ(app_.auth_events(), (std::vector<std::string>{kOfflineJson, signed_in_json("ada@example.com")}));
}

// The status is kept even when the page cannot be told about it; the failed emit ends as a log
// line and does not undo the sign-in.
TEST_F(AuthTest, AFailedEventIsLoggedAndTheStateStaysChanged) {
  app_.fail_emit = true;
  diag::Capture log;
  auth::set_status(app_, *state_, session_of("ada@example.com", false));
  EXPECT_TRUE(log.contains("[auth] status event failed: the page is gone"));
  EXPECT_TRUE(state_->auth.state.is_signed_in());
}

// With no engines in the configuration, the writers fall back to the hooks set for the whole
// program.
TEST_F(AuthTest, TheProgramsEngineHooksServeWhenTheConfigurationHasNone) {
  config_->engines.reset();
  std::atomic<int> starts{0}, stops{0};
  auth::set_engine_hooks({[&](AppHandle&, AppState&) { ++starts; }, [&](AppHandle&, AppState&) { ++stops; }});
  auth::set_status(app_, *state_, session_of("ada@example.com", false));
  auth::sign_out_locally(app_, *state_, AuthSignedOut{});
  // The hooks hold references to the local counters, so they must be cleared before this test
  // returns, or a later test would call into dead variables.
  auth::set_engine_hooks({});
  auth::set_status(app_, *state_, session_of("ada@example.com", false));  // empty hooks do nothing
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(stops.load(), 1);
}

// The rows fit a refresh 300 seconds before expiry but at least 60 seconds from now: 3600 gives
// 1000 + 3300, 361 gives 1000 + 61, and 360 or 0 give 1000 + 60. Sums beyond the signed 64-bit
// range stop at its maximum instead of wrapping into the past.
TEST(RefreshArithmetic, DueTimesSaturate) {
  struct Row {
    std::int64_t now;
    std::uint64_t expires_in;
    std::int64_t due;
  } rows[] = {
      {1000, 3600, 1000 + 3300},
      {1000, 361, 1000 + 61},
      {1000, 360, 1000 + 60},
      {1000, 0, 1000 + 60},
      {1000, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::max()},
      {std::numeric_limits<std::int64_t>::max() - 10, 3600, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& r : rows) EXPECT_EQ(auth::next_refresh_due(r.now, r.expires_in), r.due) << r.expires_in;
  EXPECT_EQ(auth::seconds_since(100, 40), 60u);
  EXPECT_GT(auth::seconds_since(100, 200), 1'000'000'000u);  // a confirmation in the future counts as old
}

}  // namespace
