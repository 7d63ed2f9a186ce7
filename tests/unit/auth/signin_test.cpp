// Sign-in: the e-mail and browser flows against the stand-in service, cancelling, the time limit, the
// input checks and the start of a session.
#include <gtest/gtest.h>

#include <future>

#include "auth_fixture.hpp"
#include "platform/log.hpp"

namespace {

using Result = std::expected<AuthStatus, std::string>;

// The e-mail flow runs on the test's own thread. The browser flow blocks until its redirect, a
// cancel or the time limit, so it runs on another thread while the test picks up the opened
// address and plays the browser. Results come back as text or status, and `get` keeps a stuck flow
// from hanging the check.
class SignInTest : public AuthTest {
 protected:
  Result email(const std::string& address, const std::string& password) {
    return auth::sign_in_with_email(app_, state_, address, password);
  }
  // The destructor of a future from `std::async` waits for its thread. A test therefore has to
  // bring each browser sign-in to an end, by redirect, cancel, stop or clock.
  std::future<Result> browser(SignInProvider p = SignInProvider::google, std::stop_token stop = {}) {
    return std::async(std::launch::async, [this, p, stop] { return auth::sign_in(app_, state_, p, stop); });
  }
  static Result get(std::future<Result>& f) {
    // These 20 seconds are real time, not the stepped clock, and they bound how long a failing
    // test waits for a result.
    if (f.wait_for(20s) != std::future_status::ready) return std::unexpected(std::string("no result in time"));
    return f.get();
  }
  // Reading `error()` of a result that holds a value is undefined, so an unexpected success
  // becomes the word "succeeded" and shows up in the failed comparison.
  static std::string error_of(const Result& r) { return r ? std::string("succeeded") : r.error(); }
};

// Follows one sign-in through its effects: trimmed grant, device claim, stored entry, event,
// engine start and checker. The start of the session moves the generation to 1, which later
// background writes are measured against.
TEST_F(SignInTest, EmailSignInStartsTheSession) {
  diag::Capture log;
  auto r = email("  ada@example.com \n", "correct horse");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, AuthStatus(AuthSignedIn{"ada@example.com", true}));

  // The grant went out trimmed; the device claim used the new access token.
  auto grant = service_.requests_to("/auth/v1/token");
  ASSERT_EQ(grant.size(), 1u);
  EXPECT_EQ(grant[0].body, R"({"email":"ada@example.com","password":"correct horse"})");
  auto claim = service_.requests_to("/rest/v1/rpc/claim_device_session");
  ASSERT_EQ(claim.size(), 1u);
  // Checked before the token is dereferenced in the header, store and log comparisons that follow.
  ASSERT_TRUE(access_token());
  EXPECT_EQ(claim[0].header("Authorization"), "Bearer " + *access_token());
  EXPECT_FALSE(state_->auth.device_claim_pending.load());

  // Stored for the next start, without the access token.
  auto s = stored();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->email, "ada@example.com");
  EXPECT_EQ(s->verified_at, now());
  EXPECT_TRUE(s->local_transcription);
  EXPECT_TRUE(service_.refresh_token_usable(s->refresh_token));
  EXPECT_EQ(store_->peek("com.kelvaro.talvex", "session")->find(*access_token()), std::string::npos);

  EXPECT_EQ(app_.auth_events(), std::vector<std::string>{signed_in_json("ada@example.com", true)});
  EXPECT_EQ(app_.shown.load(), 1);
  EXPECT_EQ(engine_starts_.load(), 1);
  EXPECT_TRUE(auth::current_session_checker(state_->auth));
  EXPECT_EQ(state_->auth.generation.load(), 1u);
  // Nothing secret reached the log.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("correct horse"), std::string::npos) << line;
    EXPECT_EQ(line.find(*access_token()), std::string::npos) << line;
  }
}

TEST_F(SignInTest, SignedInAlreadyAnswersAtOnce) {
  // The status is set directly, so there is no session or token behind it. The bad address and
  // empty password below show that the status is looked at before the input, and the empty request
  // list shows that the service is not asked.
  state_->auth.state.replace(AuthSignedIn{"bob@example.com", false});
  EXPECT_EQ(*email("not an address", ""), AuthStatus(AuthSignedIn{"bob@example.com", false}));
  auto f = browser();
  EXPECT_EQ(*get(f), AuthStatus(AuthSignedIn{"bob@example.com", false}));
  EXPECT_EQ(next_opened(100ms), std::nullopt);
  EXPECT_TRUE(service_.requests().empty());
}

// Pins the limits on both sides: an address of 254 characters passes and 255 fails, a password of
// 256 passes and 257 fails. Exactly one @ with text on both sides is required.
TEST(CheckCredentialsInput, FollowsTheRules) {
  const std::string email_err = "Enter the account's email address.";
  const std::string pw_err = "Enter the account's password.";
  // 126 letters, the @ and 127 more make 254 characters but 380 bytes. The row passes because the
  // limit counts characters, so a check on the byte length would break it.
  std::string multibyte_254;
  for (int i = 0; i < 126; ++i) multibyte_254 += "\xC3\xA9";  // 126 letters of two bytes each
  multibyte_254 = multibyte_254 + "@" + std::string(127, 'x');
  // The row with blank address and empty password expects the address error, so the address is
  // checked first. The second row's literal is split in two because a hex escape would otherwise
  // swallow the letter a that follows.
  struct Row {
    std::string email, password, error, trimmed;
  } rows[] = {
      {" a@b ", "pw", "", "a@b"},
      {"\t\xE3\x80\x80" "a@b\xC2\xA0", "pw", "", "a@b"},
      {multibyte_254, "pw", "", multibyte_254},
      {std::string(126, 'a') + "@" + std::string(127, 'b'), "pw", "", std::string(126, 'a') + "@" + std::string(127, 'b')},
      {std::string(127, 'a') + "@" + std::string(127, 'b'), "pw", email_err, ""},
      {"a@b@c", "pw", email_err, ""},
      {"@b", "pw", email_err, ""},
      {"a@", "pw", email_err, ""},
      {"ab", "pw", email_err, ""},
      {"   ", "", email_err, ""},
      {"a@b", "", pw_err, ""},
      {"a@b", "   ", "", "a@b"},
      {"a@b", std::string(256, 'p'), "", "a@b"},
      {"a@b", std::string(257, 'p'), pw_err, ""},
  };
  for (const auto& r : rows) {
    auto got = auth::check_credentials_input(r.email, r.password);
    if (r.error.empty()) {
      ASSERT_TRUE(got) << r.email << ": " << got.error();
      EXPECT_EQ(got->email, r.trimmed);
      EXPECT_EQ(got->password, r.password);  // never trimmed
    } else {
      ASSERT_FALSE(got) << r.email;
      EXPECT_EQ(got.error(), r.error) << r.email;
    }
  }
}

// Refusals from the service and from the input check alike leave status, events and store
// untouched. The first two rows reach the service; the last two fail before a request is made.
TEST_F(SignInTest, EmailRefusalsKeepTheStateAsItWas) {
  // The last flag is what sets the two accounts apart: with false the service answers that the
  // account isn't confirmed, with true the sign-in goes through.
  service_.add_user({"new@example.com", "pw", false, false});
  service_.add_user({"spaces@example.com", "   ", false, true});
  struct Row {
    std::string email, password, error;
  } rows[] = {
      {"ada@example.com", "wrong", "That email and password don't match an account."},
      {"new@example.com", "pw", "This account isn't confirmed yet."},
      {"a@b@c", "pw", "Enter the account's email address."},
      {"ada@example.com", "", "Enter the account's password."},
  };
  for (const auto& r : rows) EXPECT_EQ(error_of(email(r.email, r.password)), r.error) << r.email;
  EXPECT_TRUE(std::holds_alternative<AuthChecking>(status()));
  EXPECT_TRUE(app_.auth_events().empty());
  EXPECT_FALSE(stored());

  // A password of spaces is sent as typed.
  ASSERT_TRUE(email("spaces@example.com", "   "));
  EXPECT_EQ(service_.requests_to("/auth/v1/token").back().body, R"({"email":"spaces@example.com","password":"   "})");
}

// The reply's user object is empty, so the address becomes an empty string and the transcription
// flag false. What was typed is not used to fill the gap, though this account otherwise signs in
// with the flag true.
TEST_F(SignInTest, AReplyWithoutEmailSignsInWithAnEmptyAddress) {
  service_.override_token_reply(200, R"({"access_token":"at-x","refresh_token":"rt-x","expires_in":3600,"user":{}})");
  auto r = email("ada@example.com", "correct horse");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, AuthStatus(AuthSignedIn{"", false}));
  EXPECT_EQ(stored()->email, "");
}

// Neither failure is worth refusing the user for. The claim is marked for a retry; the failed
// write leaves no entry, so this session lives in memory and a later start would have nothing to
// restore.
TEST_F(SignInTest, ClaimAndStoreFailuresDoNotStopTheSignIn) {
  service_.set_rpc_status("claim_device_session", 500);
  store_->fail_with(platform::MemoryCredentialStore::Op::Set, "the keyring is locked");
  diag::Capture log;
  auto r = email("bob@example.com", "hunter2");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(state_->auth.state.is_signed_in());
  EXPECT_TRUE(state_->auth.device_claim_pending.load());
  EXPECT_TRUE(log.contains("[auth] will retry signing out this account's other session of this device type: "
                           "The server refused the request (500)."));
  EXPECT_TRUE(log.contains("[auth] keychain write failed: the keyring is locked"));
  EXPECT_FALSE(stored());
}

// Both grants may succeed at the service, but one session begins. Either account can win, so the
// test compares the two answers with each other instead of naming a winner, and counts one write,
// one claim, one generation and one event.
TEST_F(SignInTest, TwoSessionsFinishingTogetherTakeTurns) {
  auto a = std::async(std::launch::async, [this] { return email("ada@example.com", "correct horse"); });
  auto b = std::async(std::launch::async, [this] { return email("bob@example.com", "hunter2"); });
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && rb);
  // Both answer the one session that began; the other's tokens were dropped unstored.
  EXPECT_EQ(*ra, *rb);
  EXPECT_EQ(store_->calls(platform::MemoryCredentialStore::Op::Set), 1u);
  EXPECT_EQ(service_.count("/rest/v1/rpc/claim_device_session"), 1u);
  EXPECT_EQ(state_->auth.generation.load(), 1u);
  EXPECT_EQ(app_.auth_events().size(), 1u);
}

// The redirect carries a code that is exchanged for tokens together with the verifier. The browser
// is then sent on to the service's signed-in page, and the local port is closed once the flow is
// over.
TEST_F(SignInTest, BrowserSignInExchangesTheCodeWithItsVerifier) {
  auto f = browser(SignInProvider::apple);
  auto url = next_opened();
  ASSERT_TRUE(url);
  // With this provider the opened address has no prompt parameter.
  EXPECT_EQ(url->find("prompt="), std::string::npos);
  auto reply = act_as_browser(*url);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->location, service_.base_url() + "/signed-in");
  auto r = get(f);
  ASSERT_TRUE(r) << r.error();  // the stand-in checked the verifier against the challenge
  EXPECT_EQ(*r, AuthStatus(AuthSignedIn{"ada@example.com", true}));
  auto grant = service_.requests_to("/auth/v1/token");
  ASSERT_EQ(grant.size(), 1u);
  EXPECT_EQ(grant[0].query, "grant_type=pkce");
  EXPECT_TRUE(grant[0].body.starts_with(R"({"auth_code":"code-)")) << grant[0].body;
  EXPECT_TRUE(port_refuses(redirect_port(*url)));
  EXPECT_EQ(app_.shown.load(), 1);
}

TEST_F(SignInTest, BrowserSignInFailures) {
  // Rows build on each other: the second clears the authorization error set by the first, and the
  // third relies on that while replacing the token reply. Moving a row changes what it tests.
  struct Row {
    std::function<void()> arrange;
    std::string error;
  } rows[] = {
      {[this] { service_.authorize_with_error("access_denied", "User cancelled"); },
       "Sign-in failed: User cancelled"},
      {[this] {
         service_.authorize_with_error(std::nullopt);
         service_.override_token_reply(400, R"({"error_code":"bad_code_verifier"})");
       },
       "The sign-in server refused the request (400)."},
      {[this] { service_.override_token_reply(200, "[]"); }, "The sign-in server sent an unreadable reply."},
  };
  // A failure must release the listener too, so the port is tried after each row. The browser's
  // own reply is ignored because the result under test is the one from the sign-in call.
  for (const auto& r : rows) {
    r.arrange();
    auto f = browser();
    auto url = next_opened();
    ASSERT_TRUE(url);
    (void)act_as_browser(*url);
    EXPECT_EQ(error_of(get(f)), r.error);
    EXPECT_TRUE(port_refuses(redirect_port(*url)));
  }
  EXPECT_TRUE(std::holds_alternative<AuthChecking>(status()));
}

TEST_F(SignInTest, ANewerSignInOrACancelEndsTheWaitingOne) {
  auto first = browser();
  // Waiting for the first address makes sure the first sign-in is already pending when the second
  // starts; otherwise either could be the one that gets cancelled.
  auto url1 = next_opened();
  ASSERT_TRUE(url1);
  auto second = browser();
  auto url2 = next_opened();
  ASSERT_TRUE(url2);
  EXPECT_EQ(error_of(get(first)), "SIGN_IN_CANCELLED");
  EXPECT_TRUE(port_refuses(redirect_port(*url1)));
  // A new address, port, path and challenge.
  EXPECT_NE(redirect_path(*url1), redirect_path(*url2));
  auto challenge = [](const std::string& u) {
    return platform::url::first_value(platform::url::parse(u)->query_pairs(), "code_challenge");
  };
  EXPECT_NE(challenge(*url1), challenge(*url2));

  // The newer sign-in has taken the pending place, so this cancel reaches the second one. The
  // repeated cancel further down finds the place empty.
  auth::cancel_pending_sign_in(state_->auth);
  EXPECT_EQ(error_of(get(second)), "SIGN_IN_CANCELLED");
  EXPECT_TRUE(port_refuses(redirect_port(*url2)));
  // Nothing pending: nothing happens.
  auth::cancel_pending_sign_in(state_->auth);
  EXPECT_TRUE(std::holds_alternative<AuthChecking>(status()));
  EXPECT_TRUE(app_.auth_events().empty());
}

// Sign-ins of both kinds share the pending place: a completed e-mail sign-in ends the waiting
// browser flow, closes its port and leaves its own account signed in.
TEST_F(SignInTest, AnEmailSignInEndsAWaitingBrowserSignIn) {
  auto waiting = browser();
  auto url = next_opened();
  ASSERT_TRUE(url);
  ASSERT_TRUE(email("bob@example.com", "hunter2"));
  EXPECT_EQ(error_of(get(waiting)), "SIGN_IN_CANCELLED");
  EXPECT_TRUE(port_refuses(redirect_port(*url)));
  EXPECT_EQ(status(), AuthStatus(AuthSignedIn{"bob@example.com", false}));
}

TEST_F(SignInTest, TheWaitEndsAfterItsLimit) {
  const std::size_t sleeps = clock_->sleeps();
  auto f = browser();
  auto url = next_opened();
  ASSERT_TRUE(url);
  // The flow must be asleep on the stepped clock before time moves. An earlier step would not
  // count towards its limit, and the flow would then still be waiting after the full 300 seconds.
  ASSERT_TRUE(clock_->wait_for_sleeps(sleeps + 1));
  // At 299 seconds the flow still waits, and one more second ends it, which places the limit at
  // exactly 300. The 200 ms below are real time, given to a flow that might end too early.
  clock_->advance(299s);
  EXPECT_EQ(f.wait_for(200ms), std::future_status::timeout);
  clock_->advance(1s);
  EXPECT_EQ(error_of(get(f)), "Sign-in timed out. Try again.");
  // A redirect after that finds nobody listening.
  EXPECT_TRUE(port_refuses(redirect_port(*url)));
  auto late = act_as_browser(*url);
  EXPECT_FALSE(late);
}

// A stop request from the caller ends the wait with the same error text as a cancel, so callers
// have one case to handle. It is made after the address was opened, while the flow is waiting.
TEST_F(SignInTest, AbortingTheCommandCancelsIt) {
  std::stop_source stop;
  auto f = browser(SignInProvider::google, stop.get_token());
  auto url = next_opened();
  ASSERT_TRUE(url);
  stop.request_stop();
  EXPECT_EQ(error_of(get(f)), "SIGN_IN_CANCELLED");
  EXPECT_TRUE(port_refuses(redirect_port(*url)));
}

TEST_F(SignInTest, AnUnreachableServiceOrClientFailureIsReported) {
  service_.set_reachable(false);
  EXPECT_EQ(error_of(email("ada@example.com", "correct horse")),
            "Couldn't reach the sign-in server. Check your connection.");
  // An address the HTTP client cannot be built from is reported apart from a failed connection.
  // The tests compare the prefix, since the rest of the text depends on the cause.
  config_->base_url = "not an address";
  EXPECT_TRUE(error_of(email("ada@example.com", "correct horse")).starts_with("HTTP client failed: "));
  auto f = browser();
  // The browser flow gives its error without any redirect being played, so a broken client does
  // not leave the user waiting for the time limit.
  EXPECT_TRUE(error_of(get(f)).starts_with("HTTP client failed: "));
}

}  // namespace
