// The stored session, the restore at start, the checker's schedule and its outcomes, sign-out and
// account deletion, on a stepped clock against the stand-in service.
#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "platform/log.hpp"

namespace {

using Op = platform::MemoryCredentialStore::Op;
// The service name the tests here expect the code to store under: entries put under it by hand are
// found by the restore, and sign-out is checked against the same place.
const std::string kService = "com.kelvaro.talvex";

// Tests of the session life cycle that share three moves: put a session in the store, restore it,
// then step the clock and count token requests. The checker runs beside the test, so a test first
// waits for a sleep, a held request or the checker's end, and looks at the state after that.
class SessionTest : public AuthTest {
 protected:
  // A stored session of ada confirmed `age` seconds ago, with a refresh token the service accepts.
  StoredSession store_session(std::int64_t age, std::string email = "ada@example.com") {
    // The confirmation time is `now() - age`, so a negative age puts it in the future.
    StoredSession s{service_.issue_refresh_token(email), email, now() - age, true};
    put_stored(s);
    return s;
  }
  // Runs the restore; its checker has made its first attempt when this returns.
  void restore() {
    // The count is read before the restore starts. Read afterwards, it could already include the
    // checker's first sleep, and the wait below would then ask for a second one that needs a clock
    // step.
    const std::size_t sleeps = clock_->sleeps();
    auth::restore_session_at_start(app_);
    // A restore that signs out leaves no checker, and then there is no sleep to wait for. A
    // checker that ends at its first attempt does not sleep either, so tests of a refusal call the
    // restore directly.
    if (auth::current_session_checker(state_->auth)) {
      ASSERT_TRUE(clock_->wait_for_sleeps(sleeps + 1));
    }
  }
  // Steps the clock from wake-up to wake-up until `done` holds; answers the seconds that took (-1: never
  // within `limit` seconds). No single wait is longer than a minute.
  long step_until(const std::function<bool()>& done, long limit = 200'000) {
    // The condition is looked at before each step, so one that already holds answers 0. Long waits
    // are made of slices of at most 60 seconds: a gap of 3300 is the sum of many wake-ups, not one
    // sleep.
    long advanced = 0;
    while (!done()) {
      long s = clock_->wake_next();
      if (s < 0 || advanced > limit) return -1;
      EXPECT_LE(s, 60);
      advanced += s;
    }
    return advanced;
  }
  // Counts requests to the token address whatever their grant. After an e-mail sign-in the
  // password grant is number 1, and the first refresh makes it 2.
  std::size_t refreshes() const { return service_.count("/auth/v1/token"); }
  bool checker_ended() { return !auth::current_session_checker(state_->auth) || auth::current_session_checker(state_->auth).wait_for(5s); }
};

// Checks the exact text of the entry, then what the reader accepts, then the error texts of a
// failing or absent store. The text is compared byte for byte because sessions written earlier
// must stay readable.
TEST_F(SessionTest, TheCredentialStoreEntry) {
  StoredSession s{"rt-1", "ada@example.com", 1'700'000'000, true};
  ASSERT_TRUE(auth::write_stored_session(store_.get(), kService, s));
  EXPECT_EQ(store_->peek(kService, "session"),
            R"({"refresh_token":"rt-1","email":"ada@example.com","verified_at":1700000000,"local_transcription":true})");
  EXPECT_EQ(auth::read_stored_session(store_.get(), kService).value(), s);
  ASSERT_TRUE(auth::delete_stored_session(store_.get(), kService));
  EXPECT_EQ(auth::read_stored_session(store_.get(), kService).value(), std::nullopt);
  EXPECT_TRUE(auth::delete_stored_session(store_.get(), kService));  // nothing to delete is fine

  // Key order and unknown keys do not matter, a negative time is accepted, and a missing
  // `local_transcription` reads as false. A missing `verified_at`, a number given as a string and
  // a repeated key make the entry unreadable.
  struct Row {
    const char* text;
    std::optional<StoredSession> expected;  // none: unreadable
  } rows[] = {
      {R"({"refresh_token":"r","email":"e","verified_at":5})", StoredSession{"r", "e", 5, false}},
      {R"({"verified_at":-5,"email":"e","refresh_token":"r","extra":[1]})", StoredSession{"r", "e", -5, false}},
      {R"({"refresh_token":"r","email":"e"})", std::nullopt},
      {R"({"refresh_token":"r","email":"e","verified_at":"5"})", std::nullopt},
      {R"({"refresh_token":"r","refresh_token":"s","email":"e","verified_at":5})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& r : rows) {
    store_->put(kService, "session", r.text);
    auto got = auth::read_stored_session(store_.get(), kService);
    if (r.expected) {
      ASSERT_TRUE(got) << r.text << ": " << got.error();
      EXPECT_EQ(*got, r.expected);
    } else {
      ASSERT_FALSE(got) << r.text;
      EXPECT_TRUE(got.error().starts_with("stored session is unreadable: ")) << got.error();
      EXPECT_EQ(got.error().find("\"r\""), std::string::npos);  // no value is quoted
    }
  }

  // Without an operation named, the failure applies to read, write and delete alike. It stays in
  // force, so it comes last; the null store below is a separate case and answers an error, not an
  // empty result.
  store_->fail_with("the keyring is locked");
  EXPECT_EQ(auth::read_stored_session(store_.get(), kService).error(), "keychain read failed: the keyring is locked");
  EXPECT_EQ(auth::write_stored_session(store_.get(), kService, s).error(), "keychain write failed: the keyring is locked");
  EXPECT_EQ(auth::delete_stored_session(store_.get(), kService).error(), "keychain delete failed: the keyring is locked");
  EXPECT_EQ(auth::read_stored_session(nullptr, kService).error(), "keychain unavailable: no credential store");
}

// A write or delete carries the generation it was started under and takes effect when that is
// still the current one. With generation 3 current, work labelled 2 leaves the store alone and
// work labelled 3 goes through. The delete without a number is not held back.
TEST_F(SessionTest, BackgroundWritesOfAnOldGenerationAreSkipped) {
  state_->auth.generation.store(3);
  auth::store_session_in_background(app_, *state_, StoredSession{"r", "e", 1, false}, 2);
  EXPECT_FALSE(stored());
  auth::store_session_in_background(app_, *state_, StoredSession{"r", "e", 1, false}, 3);
  EXPECT_TRUE(stored());
  auth::delete_session_in_background(app_, *state_, 2);
  EXPECT_TRUE(stored());
  auth::delete_session_in_background(app_, *state_);
  EXPECT_FALSE(stored());
}

// Five ways for the restore to find nothing it can use. They end in the same status and the same
// single event, and differ in the log line and in whether the entry survives.
TEST_F(SessionTest, RestoreWithoutAUsableSessionSignsOut) {
  struct Row {
    // An unreadable entry stays in the store, and so does a good one when the HTTP client cannot
    // be built. The failing read has false here because the loop removed the entry beforehand.
    std::function<void()> arrange;
    std::string log;
    bool entry_stays;
  } rows[] = {
      {[] {}, "", false},
      {[this] { store_->fail_with(Op::Get, "prompt dismissed"); }, "[auth] keychain read failed: prompt dismissed", false},
      {[this] { store_->put(kService, "session", "{bad"); }, "[auth] stored session is unreadable: ", true},
      {[this] { store_->put(kService, "session", R"({"refresh_token":"r","email":"e"})"); },
       "[auth] stored session is unreadable: ", true},
      {[this] {
         store_session(60);
         config_->base_url = "ftp://auth.example.com";
       },
       "[auth] HTTP client failed: ", true},
  };
  for (const auto& r : rows) {
    // Rows share one fixture, so failures, entry and events are reset first; otherwise the event
    // list compared below would hold those of earlier rows.
    store_->clear_failures();
    store_->remove(kService, "session");
    app_.clear_events();
    r.arrange();
    diag::Capture log;
    restore();
    EXPECT_TRUE(std::holds_alternative<AuthSignedOut>(status())) << r.log;
    EXPECT_EQ(app_.auth_events(), std::vector<std::string>{kSignedOutJson}) << r.log;
    if (!r.log.empty()) {
      EXPECT_TRUE(log.contains(r.log)) << r.log;
    }
    EXPECT_EQ(store_->peek(kService, "session").has_value(), r.entry_stays) << r.log;
    EXPECT_FALSE(auth::current_session_checker(state_->auth));
    // The last row breaks the address, and putting it back here keeps the rows independent of
    // their order.
    config_->base_url = service_.base_url();
  }
  EXPECT_EQ(app_.shown.load(), 0);
}

// A confirmation one hour old is recent enough to sign in from the store alone. Holding the
// refresh at the service makes that visible: the status, the event and the engine start come
// before any reply.
TEST_F(SessionTest, ARecentSessionIsSignedInAtOnceWithoutAnAccessToken) {
  service_.hang(true, "refresh_token");
  StoredSession s = store_session(3600);
  // Called directly, since the helper waits for the checker to sleep and a held first attempt does
  // not get that far.
  auth::restore_session_at_start(app_);
  EXPECT_EQ(status(), AuthStatus(AuthSignedIn{"ada@example.com", true}));
  EXPECT_EQ(app_.auth_events(), std::vector<std::string>{signed_in_json("ada@example.com", true)});
  EXPECT_EQ(engine_starts_.load(), 1);
  ASSERT_TRUE(service_.wait_for_hanging(1));
  // The account shows as signed in but there is no access token yet, and deletion needs one. It is
  // refused with a request to sign in again.
  EXPECT_EQ(auth::delete_account(app_, state_).error(), "Sign in again before deleting your account.");
  service_.hang(false);
  // The first refresh stores the token and the rotated session; the same status emits nothing new.
  ASSERT_TRUE(clock_->wait_for_sleeps(1));
  EXPECT_TRUE(access_token());
  EXPECT_NE(stored()->refresh_token, s.refresh_token);
  EXPECT_EQ(stored()->verified_at, now());
  EXPECT_EQ(app_.auth_events().size(), 1u);
  EXPECT_EQ(app_.shown.load(), 0);
}

// The refresh comes 300 seconds before the token expires, but not sooner than 60 seconds after the
// last one. A lifetime of 3600 gives 3300, 360 gives 60, and 0 is raised to 60.
TEST_F(SessionTest, TheNextRefreshFollowsExpiresIn) {
  service_.set_expires_in(3600);
  store_session(10);
  restore();
  ASSERT_EQ(refreshes(), 1u);
  // The lifetime in a row is handed out by the refresh that ends that row's gap, so it shapes the
  // next row. The first gap follows from the 3600 set before the restore, the second from 360, the
  // third from 0.
  struct Row {
    std::uint64_t next_expires_in;
    long gap;  // seconds until the refresh after the previous one
  } rows[] = {{360, 3300}, {0, 60}, {std::numeric_limits<std::uint64_t>::max(), 60}};
  for (const auto& r : rows) {
    service_.set_expires_in(r.next_expires_in);
    const std::size_t before = refreshes();
    EXPECT_EQ(step_until([&] { return refreshes() > before; }), r.gap);
  }
  // A lifetime that does not fit is not a refresh every second.
  const std::size_t before = refreshes();
  // The reply with the largest lifetime is now in force. Thirty wake-ups of 60 seconds cover 1800
  // seconds without a refresh, so the huge value neither wraps around nor falls back to the
  // shortest gap.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(clock_->wake_next(), 60);
  EXPECT_EQ(refreshes(), before);
}

TEST_F(SessionTest, RetriesBackOffAndTheStateTurnsOfflineAfterADay) {
  service_.set_reachable(false);
  // The session starts 200 seconds short of the offline limit. The five retries below take 10 + 20
  // + 40 + 60 + 60 = 190 seconds, which leaves it 10 seconds short and still signed in.
  StoredSession s = store_session(auth::kOfflineAfter - 200);
  diag::Capture log;
  restore();
  EXPECT_TRUE(state_->auth.state.is_signed_in());
  auto failures = [&] { return log.count("[auth] session check will retry: network: "); };
  // The first attempt has failed by the time the restore helper returns, so the gaps below are
  // those between attempts.
  ASSERT_EQ(failures(), 1u);
  std::vector<long> gaps;
  for (int i = 0; i < 5; ++i) {
    const std::size_t before = failures();
    gaps.push_back(step_until([&] { return failures() > before; }));
  }
  // The wait doubles from 10 seconds and is capped at 60, where the next doubling would give 80.
  EXPECT_EQ(gaps, (std::vector<long>{10, 20, 40, 60, 60}));
  EXPECT_TRUE(state_->auth.state.is_signed_in());  // 190 s later: not a day yet

  long waited = step_until([&] { return std::holds_alternative<AuthOffline>(status()); });
  ASSERT_GE(waited, 0);
  EXPECT_GE(auth::seconds_since(now(), s.verified_at), auth::kOfflineAfter);
  // The change to offline is noticed at a wake-up, so it may come up to one 60-second slice after
  // the limit.
  EXPECT_LE(auth::seconds_since(now(), s.verified_at), auth::kOfflineAfter + 60);
  EXPECT_EQ(app_.shown.load(), 1);
  EXPECT_EQ(engine_stops_.load(), 1);
  EXPECT_TRUE(stored());  // the session stays for when the service is back
  EXPECT_EQ(app_.auth_events().back(), kOfflineJson);

  // Offline is not entered twice; the next success brings the account back.
  const std::size_t events = app_.auth_events().size();
  // One more wake-up while still unreachable: the checker keeps trying, but the repeated failure
  // adds no event.
  EXPECT_EQ(clock_->wake_next(), 60);
  EXPECT_EQ(app_.auth_events().size(), events);
  service_.set_reachable(true);
  ASSERT_GE(step_until([&] { return state_->auth.state.is_signed_in(); }), 0);
  EXPECT_EQ(app_.auth_events().back(), signed_in_json("ada@example.com", true));
  EXPECT_EQ(engine_starts_.load(), 2);
}

// Two days is past the limit, so the account is not shown as signed in first: offline is the first
// and single event. The retry 10 seconds later succeeds and signs in without the user.
TEST_F(SessionTest, AnOldSessionWithoutNetworkGoesOfflineAtTheFirstAttemptAndComesBack) {
  service_.set_reachable(false);
  store_session(2 * 86'400);
  restore();
  EXPECT_TRUE(std::holds_alternative<AuthOffline>(status()));
  EXPECT_EQ(app_.auth_events(), std::vector<std::string>{kOfflineJson});
  EXPECT_EQ(app_.shown.load(), 1);
  service_.set_reachable(true);
  EXPECT_EQ(step_until([&] { return state_->auth.state.is_signed_in(); }), 10);
  EXPECT_EQ(app_.auth_events().back(), signed_in_json("ada@example.com", true));
}

// A confirmation time ahead of the clock, as after the clock was set back, says nothing about real
// age. The status stays at checking until the service confirms the session, instead of signing in
// from the store.
TEST_F(SessionTest, AConfirmationFromTheFutureCountsAsOld) {
  store_session(-3600);
  service_.hang(true, "refresh_token");
  auth::restore_session_at_start(app_);
  EXPECT_TRUE(std::holds_alternative<AuthChecking>(status()));
  service_.hang(false);
  ASSERT_TRUE(clock_->wait_for_sleeps(1));
  EXPECT_TRUE(state_->auth.state.is_signed_in());
}

// The service's refusal differs from a failed connection: the checker ends instead of retrying and
// the entry is deleted. The signed-in event comes first because a session 60 seconds old is
// accepted before the reply arrives.
TEST_F(SessionTest, ARefusedSessionSignsOutForGood) {
  service_.refuse_sessions("refresh_token_already_used");
  store_session(60);
  diag::Capture log;
  auth::restore_session_at_start(app_);
  ASSERT_TRUE(checker_ended());
  EXPECT_TRUE(log.contains("[auth] session refused: refresh_token_already_used"));
  EXPECT_TRUE(std::holds_alternative<AuthSignedOut>(status()));
  EXPECT_FALSE(stored());
  EXPECT_EQ(app_.shown.load(), 1);
  EXPECT_EQ(app_.auth_events(),
            (std::vector<std::string>{signed_in_json("ada@example.com", true), kSignedOutJson}));
  EXPECT_EQ(state_->auth.generation.load(), 2u);  // the restore's, then the refusal's
}

TEST_F(SessionTest, SigningOutWhileARefreshIsInFlightDiscardsIt) {
  service_.hang(true, "refresh_token");
  store_session(60);
  auth::restore_session_at_start(app_);
  ASSERT_TRUE(service_.wait_for_hanging(1));
  auth::sign_out(app_, state_);
  service_.hang(false);
  // Waiting until the background work is idle gives the late reply its chance to do harm. Without
  // it, the checks that nothing was written could pass too early.
  ASSERT_TRUE(rt::wait_idle(10s));
  EXPECT_TRUE(std::holds_alternative<AuthSignedOut>(status()));
  EXPECT_FALSE(stored());
  // The entry put there by `store_session` is not counted as a write, so any count above 0 would
  // come from the discarded refresh.
  EXPECT_EQ(store_->calls(Op::Set), 0u);
  EXPECT_EQ(app_.auth_events().back(), kSignedOutJson);
  EXPECT_EQ(service_.count("/auth/v1/logout"), 0u);  // no access token was ever held
}

TEST_F(SessionTest, ARefreshThatLosesTheRaceWritesNothing) {
  // The service answers the refresh after another writer signed the account out.
  service_.hang(true, "refresh_token");
  store_session(60);
  auth::restore_session_at_start(app_);
  ASSERT_TRUE(service_.wait_for_hanging(1));
  // Moves the generation and signs out by hand, without `sign_out`. The checker has to find out
  // for itself that its generation is old when the reply comes, and then drop the tokens and end.
  state_->auth.generation.fetch_add(1);
  auth::sign_out_locally(app_, *state_, AuthSignedOut{});
  const std::size_t events = app_.auth_events().size();
  service_.hang(false);
  ASSERT_TRUE(checker_ended());
  EXPECT_TRUE(std::holds_alternative<AuthSignedOut>(status()));
  EXPECT_EQ(store_->calls(Op::Set), 0u);
  EXPECT_EQ(access_token(), std::nullopt);
  EXPECT_EQ(app_.auth_events().size(), events);
}

// A failed device claim does not undo the sign-in but sets a pending flag. The next refresh
// repeats the claim with the token it just received, and success clears the flag.
TEST_F(SessionTest, AClaimThatFailedIsRetriedAfterTheNextRefresh) {
  service_.set_rpc_status("claim_device_session", 500);
  ASSERT_TRUE(auth::sign_in_with_email(app_, state_, "bob@example.com", "hunter2"));
  ASSERT_TRUE(state_->auth.device_claim_pending.load());
  service_.set_rpc_status("claim_device_session", 204);
  // The checker must be asleep before the clock is stepped, otherwise there may be no wake-up to
  // step to.
  ASSERT_TRUE(clock_->wait_for_sleeps(1));
  ASSERT_GE(step_until([&] { return refreshes() == 2; }), 0);
  EXPECT_FALSE(state_->auth.device_claim_pending.load());
  EXPECT_EQ(service_.count("/rest/v1/rpc/claim_device_session"), 2u);
  EXPECT_EQ(service_.requests_to("/rest/v1/rpc/claim_device_session").back().header("Authorization"),
            "Bearer " + *access_token());
}

TEST_F(SessionTest, SignOutEndsEverythingAndTellsTheService) {
  ASSERT_TRUE(auth::sign_in_with_email(app_, state_, "ada@example.com", "correct horse"));
  // Token and checker handle are copied first, because sign-out clears both from the state. The
  // copies let the test check the logout header and wait for the checker to end.
  const std::string token = *access_token();
  auto checker = auth::current_session_checker(state_->auth);
  ASSERT_TRUE(checker);
  const int shown = app_.shown.load();
  auth::sign_out(app_, state_);
  EXPECT_TRUE(checker.wait_for(5s));
  EXPECT_FALSE(auth::current_session_checker(state_->auth));
  EXPECT_TRUE(std::holds_alternative<AuthSignedOut>(status()));
  EXPECT_FALSE(stored());
  EXPECT_EQ(access_token(), std::nullopt);
  EXPECT_EQ(engine_stops_.load(), 1);
  EXPECT_EQ(app_.auth_events().back(), kSignedOutJson);
  EXPECT_EQ(app_.shown.load(), shown);
  // The logout request may reach the service after `sign_out` has returned, so it is waited for.
  ASSERT_TRUE(service_.wait_for_count("/auth/v1/logout", 1));
  EXPECT_EQ(service_.requests_to("/auth/v1/logout")[0].header("Authorization"), "Bearer " + token);
  // A write started for the ended session finds the generation moved on.
  auth::store_session_in_background(app_, *state_, StoredSession{"r", "e", 1, false}, 1);
  EXPECT_FALSE(stored());
}

// A refusal by the server leaves status, entry and token in place, so the same session can try
// again. Success does what a sign-out does, logout request included.
TEST_F(SessionTest, DeleteAccount) {
  ASSERT_TRUE(auth::sign_in_with_email(app_, state_, "ada@example.com", "correct horse"));
  service_.set_rpc_status("delete_my_account", 500);
  EXPECT_EQ(auth::delete_account(app_, state_).error(), "The server refused the request (500).");
  EXPECT_TRUE(state_->auth.state.is_signed_in());
  EXPECT_TRUE(stored());
  EXPECT_TRUE(access_token());

  service_.set_rpc_status("delete_my_account", 204);
  const std::string token = *access_token();
  ASSERT_TRUE(auth::delete_account(app_, state_));
  EXPECT_FALSE(service_.has_user("ada@example.com"));
  EXPECT_TRUE(std::holds_alternative<AuthSignedOut>(status()));
  EXPECT_FALSE(stored());
  ASSERT_TRUE(service_.wait_for_count("/auth/v1/logout", 1));
  EXPECT_EQ(service_.requests_to("/rest/v1/rpc/delete_my_account").back().header("Authorization"), "Bearer " + token);
}

TEST_F(SessionTest, DeleteAccountWithoutTheServiceChangesNothing) {
  ASSERT_TRUE(auth::sign_in_with_email(app_, state_, "ada@example.com", "correct horse"));
  // Local data goes after the server has confirmed the deletion. With no reply the account may
  // still exist, so the user stays signed in.
  service_.set_reachable(false);
  EXPECT_EQ(auth::delete_account(app_, state_).error(), "Couldn't reach the sign-in server. Check your connection.");
  EXPECT_TRUE(state_->auth.state.is_signed_in());
  EXPECT_TRUE(stored());
}

}  // namespace
