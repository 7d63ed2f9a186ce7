// The account service client: PKCE, the sign-in address, the exact requests and the reading of replies.
#include <gtest/gtest.h>

#include "auth/supabase.hpp"
#include "auth_fixture.hpp"
#include "platform/log.hpp"

namespace {

using supabase::AuthClient;

// Adds to the account fixture a client aimed at the fake service and a way to fetch the single
// request that reached a path.
class SupabaseTest : public AuthTest {
 protected:
  // The client is built from config_ as it stands at the time of the call, so a test that changes
  // a setting such as the timeout must do so before calling this.
  AuthClient client() {
    auto c = AuthClient::create(*config_);
    EXPECT_TRUE(c) << c.error();
    return *c;
  }
  // The one request the service saw on `path`.
  FakeAuthService::Request only(std::string_view path) {
    // A wrong count fails the test but does not stop it. The empty request returned for no match
    // lets the caller's comparisons go on without reading back() of an empty vector.
    auto r = service_.requests_to(path);
    EXPECT_EQ(r.size(), 1u) << path;
    return r.empty() ? FakeAuthService::Request{} : r.back();
  }
};

// Fixed octets take the randomness out, so both strings can be compared with the published
// example. The verifier is the unpadded base64url form of the 32 octets, and the challenge is the
// same encoding of the SHA-256 of the verifier's text, not of the octets.
TEST(Pkce, MatchesTheRfc7636Example) {
  const std::array<std::uint8_t, 32> octets = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                               125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                               191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  auto pair = auth::pkce_pair_from(octets);
  EXPECT_EQ(pair.verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(pair.challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Random pairs can be checked only by shape: 32 bytes are 256 bits, which at 6 bits a character
// need 43 characters without padding. The alphabet is the base64url one, so the text needs no
// escaping in a query.
TEST(Pkce, FreshPairsAreUrlSafeAndDiffer) {
  auto a = auth::pkce_pair();
  auto b = auth::pkce_pair();
  ASSERT_TRUE(a && b);
  for (const auto* text : {&a->verifier, &a->challenge, &b->verifier}) {
    EXPECT_EQ(text->size(), 43u);
    EXPECT_EQ(text->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  // Recomputing the challenge ties the two halves together; a pair whose halves did not match
  // would be refused at the code exchange.
  EXPECT_EQ(a->challenge, auth::pkce_challenge(a->verifier));
  EXPECT_NE(a->verifier, b->verifier);
}

// The whole address is compared, so parameter order and escaping are fixed too. The redirect is
// itself an address and must be percent-encoded as a value: its colons become %3A and its slashes
// %2F.
TEST(AuthorizeUrl, IsExactForBothProviders) {
  const std::string redirect = "http://127.0.0.1:51234/auth/callback/0123456789abcdef0123456789abcdef";
  const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  const std::string common =
      "https://auth.example.com/auth/v1/authorize?provider={}&redirect_to=http%3A%2F%2F127.0.0.1%3A51234%2Fauth%2F"
      "callback%2F0123456789abcdef0123456789abcdef&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&"
      "code_challenge_method=s256";
  // Google alone gets the extra prompt parameter, appended after the common part; the Apple
  // address ends at the challenge method.
  EXPECT_EQ(supabase::authorize_url("https://auth.example.com", SignInProvider::google, redirect, challenge),
            fmtx::format(common, "google") + "&prompt=select_account");
  EXPECT_EQ(supabase::authorize_url("https://auth.example.com", SignInProvider::apple, redirect, challenge),
            fmtx::format(common, "apple"));
  // A base that cannot be parsed comes back as an error text for the caller, not as a half-built
  // address.
  auto bad = supabase::authorize_url("no address", SignInProvider::apple, redirect, challenge);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Sign-in address is invalid: relative URL without a base");
}

// The scheme is checked when the client is made, so a bad configuration shows up here and not at
// the first request.
TEST(AuthClientCreate, RefusesAnAddressThatIsNotHttp) {
  auth::AuthConfig c;
  c.base_url = "ftp://auth.example.com";
  auto made = AuthClient::create(c);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("HTTP client failed: ")) << made.error();
}

// The requests are made first and inspected afterwards from the fake service's record. Most
// replies are thrown away because the test is about what was sent. Bodies are compared as text,
// which works because ordered_json writes its keys in the order they were inserted.
TEST_F(SupabaseTest, EveryRequestIsSentExactly) {
  AuthClient c = client();
  nlohmann::ordered_json pkce;
  pkce["auth_code"] = "abc";
  pkce["code_verifier"] = "verifier";
  (void)supabase::request_token(c, "pkce", pkce);
  nlohmann::ordered_json password;
  password["email"] = "ada@example.com";
  // The quotes and the slash test the escaping: in the sent body the quotes carry a backslash and
  // the slash stays as it is.
  password["password"] = "p \"q\"/";
  (void)supabase::request_token(c, "password", password);
  (void)supabase::refresh_session(c, "rt-x");
  (void)supabase::claim_device_session(c, "at-1");
  (void)supabase::call_rpc_checked(c, "delete_my_account", "at-1", nlohmann::ordered_json::object());
  supabase::sign_out_request(c, "at-1");

  // The three grants share one path and differ in the query, so the record is read by position, in
  // the order of the calls above: pkce, password, refresh.
  auto tokens = service_.requests_to("/auth/v1/token");
  ASSERT_EQ(tokens.size(), 3u);
  struct Row {
    const char* query;
    const char* body;
  } rows[] = {
      {"grant_type=pkce", R"({"auth_code":"abc","code_verifier":"verifier"})"},
      {"grant_type=password", R"({"email":"ada@example.com","password":"p \"q\"/"})"},
      {"grant_type=refresh_token", R"({"refresh_token":"rt-x"})"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tokens[i].method, "POST");
    EXPECT_EQ(tokens[i].query, rows[i].query);
    EXPECT_EQ(tokens[i].body, rows[i].body);
    EXPECT_EQ(tokens[i].header("apikey"), FakeAuthService::kKey);
    EXPECT_EQ(tokens[i].header("Content-Type"), "application/json");
    // A token request comes before there is a usable access token, so it identifies itself by the
    // apikey header alone. The remote procedures and the logout below send the bearer token as
    // well.
    EXPECT_EQ(tokens[i].header("Authorization"), std::nullopt);
  }

  // The claim names the kind of device in its body, while the account deletion sends an empty JSON
  // object; in both, the bearer token tells the service whose account is meant.
  auto claim = only("/rest/v1/rpc/claim_device_session");
  EXPECT_EQ(claim.body, R"({"device":"desktop"})");
  EXPECT_EQ(claim.header("Authorization"), "Bearer at-1");
  EXPECT_EQ(claim.header("apikey"), FakeAuthService::kKey);
  EXPECT_EQ(claim.header("Content-Type"), "application/json");
  auto del = only("/rest/v1/rpc/delete_my_account");
  EXPECT_EQ(del.body, "{}");
  EXPECT_EQ(del.header("Authorization"), "Bearer at-1");

  auto logout = only("/auth/v1/logout");
  EXPECT_EQ(logout.method, "POST");
  EXPECT_EQ(logout.query, "scope=local");
  // The logout has no body, and so it must not announce a content type either. Its scope is in the
  // query.
  EXPECT_EQ(logout.body, "");
  EXPECT_EQ(logout.header("Authorization"), "Bearer at-1");
  EXPECT_EQ(logout.header("apikey"), FakeAuthService::kKey);
  EXPECT_EQ(logout.header("Content-Type"), std::nullopt);
}

// Status 429 is judged before the body, so it gives the waiting text even when the body says
// invalid_credentials. Otherwise a known error_code picks the text, compared with exact case. A
// code that is null, a number, unknown or inside an unreadable body falls back to the general text
// with the status number.
TEST(PasswordErrorMessage, FollowsTheTable) {
  const std::string refused400 = "The sign-in server refused the request (400).";
  struct Row {
    std::uint16_t status;
    const char* body;
    std::string expected;
  } rows[] = {
      {429, R"({"error_code":"invalid_credentials"})", "Too many sign-in attempts. Wait a minute and try again."},
      {429, "", "Too many sign-in attempts. Wait a minute and try again."},
      {400, R"({"error_code":"invalid_credentials"})", "That email and password don't match an account."},
      {400, R"({"error_code":"email_not_confirmed","msg":"x"})", "This account isn't confirmed yet."},
      {400, R"({"error_code":"email_provider_disabled"})", "Email sign-in isn't turned on for this server."},
      {400, R"({"error_code":"provider_disabled"})", refused400},
      {400, R"({"error_code":"INVALID_CREDENTIALS"})", refused400},
      {400, R"({"error_code":null})", refused400},
      {400, R"({"error_code":5})", refused400},
      {400, "<html>bad gateway</html>", refused400},
      {422, "", "The sign-in server refused the request (422)."},
  };
  for (const auto& r : rows) EXPECT_EQ(supabase::password_error_message(r.status, r.body), r.expected) << r.body;
}

// What ends a session is the error code, not the HTTP status: each of the five codes counts with
// 400, 401 and even 500. A false match here would cost the user a valid session, so anything else
// must come out as SessionNotGone.
TEST(IsSessionGone, OnlyTheFiveCodesEndASession) {
  for (const char* code : {"user_banned", "session_expired", "session_not_found", "refresh_token_not_found",
                           "refresh_token_already_used"}) {
    for (std::uint16_t status : {400, 401, 500}) {
      auto v = supabase::is_session_gone(status, std::string(R"({"error_code":")") + code + "\"}");
      ASSERT_TRUE(std::holds_alternative<supabase::SessionGone>(v)) << code;
      EXPECT_EQ(std::get<supabase::SessionGone>(v).error_code, code);
    }
  }
  // When the session is kept, the diagnostic gives the status and the code as received. A null
  // code or a body that is not JSON reads as "no error code", and Session_Expired with capitals
  // does not match.
  struct Row {
    std::uint16_t status;
    const char* body;
    const char* diagnostic;
  } rows[] = {
      {500, "<html>oops</html>", "status 500 (no error code)"},
      {400, R"({"error_code":"bad_jwt"})", "status 400 (bad_jwt)"},
      {403, R"({"error_code":null})", "status 403 (no error code)"},
      {400, R"({"error_code":"Session_Expired"})", "status 400 (Session_Expired)"},
  };
  for (const auto& r : rows) {
    auto v = supabase::is_session_gone(r.status, r.body);
    ASSERT_TRUE(std::holds_alternative<supabase::SessionNotGone>(v)) << r.body;
    EXPECT_EQ(std::get<supabase::SessionNotGone>(v).diagnostic, r.diagnostic);
  }
}

// The user object must be there, but its email and app_metadata may be absent and then default to
// an empty address and false. Absent and null are not the same: a null email or null app_metadata
// makes the whole reply unreadable.
TEST(ParseTokenReply, ReadsTheRecordAndItsDefaults) {
  // Builds a reply in memory, so the parser is tested without a client or the service.
  auto read = [](std::string body) {
    platform::http::Response r;
    r.status = 200;
    r.body = std::move(body);
    return supabase::parse_token_reply(r);
  };
  auto full = read(R"({"access_token":"a","refresh_token":"r","expires_in":3600,"token_type":"bearer",)"
                   R"("user":{"email":"e@x","app_metadata":{"local_transcription":true,"provider":"email"}}})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->user.email, "e@x");
  EXPECT_TRUE(full->user.app_metadata.local_transcription);

  auto bare = read(R"({"access_token":"a","refresh_token":"r","expires_in":0,"user":{}})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->user.email, "");
  EXPECT_FALSE(bare->user.app_metadata.local_transcription);

  // Each body breaks one rule: no user, a negative lifetime, a fractional lifetime, a null email,
  // null metadata, no refresh token, and text that is not JSON.
  for (const char* bad : {
           R"({"access_token":"a","refresh_token":"r","expires_in":3600})",
           R"({"access_token":"a","refresh_token":"r","expires_in":-1,"user":{}})",
           R"({"access_token":"a","refresh_token":"r","expires_in":3.5,"user":{}})",
           R"({"access_token":"a","refresh_token":"r","expires_in":60,"user":{"email":null}})",
           R"({"access_token":"a","refresh_token":"r","expires_in":60,"user":{"app_metadata":null}})",
           R"({"access_token":"a","expires_in":60,"user":{}})",
           "not json",
       }) {
    auto r = read(bad);
    EXPECT_FALSE(r) << bad;
    // Reading errors never repeat a token.
    if (!r) {
      // The access token in these bodies is the quoted letter a, so finding it in the error would
      // mean that the parser had copied part of the reply into a text that may be logged.
      EXPECT_EQ(r.error().find("\"a\""), std::string::npos);
    }
  }
}

// A refresh ends in one of three ways: success with new tokens, gone when the service names a code
// that ends the session, or retry for everything that may pass. The text holds the bare code for
// gone and a diagnostic for retry.
TEST_F(SupabaseTest, RefreshOutcomes) {
  using Kind = supabase::RefreshOutcome::Kind;
  AuthClient c = client();

  auto ok = supabase::refresh_session(c, service_.issue_refresh_token("ada@example.com"));
  EXPECT_EQ(ok.kind, Kind::success);
  EXPECT_EQ(ok.tokens.user.email, "ada@example.com");
  EXPECT_TRUE(ok.tokens.user.app_metadata.local_transcription);

  // A rotated token is refused for good the second time.
  auto token = service_.issue_refresh_token("bob@example.com");
  ASSERT_EQ(supabase::refresh_session(c, token).kind, Kind::success);
  auto reused = supabase::refresh_session(c, token);
  EXPECT_EQ(reused.kind, Kind::gone);
  EXPECT_EQ(reused.text, "refresh_token_already_used");

  // The fourth row sends 2 MiB of blanks and the last one byte more than 1 MiB. An oversized 200
  // is unreadable, while an oversized 503 still reports its status. Both are retries, so a strange
  // reply does not end the session.
  struct Row {
    int status;
    std::string body;
    Kind kind;
    std::string text_prefix;
  } rows[] = {
      {500, "<html>oops</html>", Kind::retry, "status 500 (no error code)"},
      {400, R"({"error_code":"session_not_found"})", Kind::gone, "session_not_found"},
      {200, "{}", Kind::retry, "unreadable reply: "},
      {200, std::string(2u << 20, ' '), Kind::retry, "unreadable reply: "},
      {429, R"({"error_code":"over_request_rate_limit"})", Kind::retry, "status 429 (over_request_rate_limit)"},
      // A refusal over the size cap is judged by its status with an empty body.
      {503, std::string((1u << 20) + 1, 'x'), Kind::retry, "status 503 (no error code)"},
  };
  for (const auto& r : rows) {
    // The override replaces the service's own token logic, so the refresh token sent here does not
    // matter. It stays in force until it is cleared with nullopt after the loop.
    service_.override_token_reply(r.status, r.body);
    auto out = supabase::refresh_session(c, "rt-anything");
    EXPECT_EQ(out.kind, r.kind) << r.status;
    EXPECT_TRUE(out.text.starts_with(r.text_prefix)) << out.text;
  }
  service_.override_token_reply(std::nullopt);

  service_.set_reachable(false);
  auto offline = supabase::refresh_session(c, "rt-anything");
  EXPECT_EQ(offline.kind, Kind::retry);
  EXPECT_TRUE(offline.text.starts_with("network: ")) << offline.text;
  // The transport error is reworded or trimmed before it becomes the text, so the host address
  // must not appear in it.
  EXPECT_EQ(offline.text.find("127.0.0.1"), std::string::npos) << offline.text;
}

// Signing in has a person waiting, so each failure must end in a sentence fit to show. The same
// password and pkce grants are run against changing service behaviour, and the last override or
// switch set decides what the next call meets.
TEST_F(SupabaseTest, SignInGrantTexts) {
  AuthClient c = client();
  nlohmann::ordered_json good;
  good["email"] = "ada@example.com";
  good["password"] = "correct horse";
  auto tokens = supabase::sign_in_grant(c, "password", good);
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_EQ(tokens->expires_in, 3600u);

  nlohmann::ordered_json wrong = good;
  wrong["password"] = "nope";
  EXPECT_EQ(supabase::sign_in_grant(c, "password", wrong).error(), "That email and password don't match an account.");
  nlohmann::ordered_json pkce;
  pkce["auth_code"] = "unknown";
  pkce["code_verifier"] = "v";
  EXPECT_EQ(supabase::sign_in_grant(c, "pkce", pkce).error(), "The sign-in server refused the request (404).");

  // The reply is a 200 but lacks the other required fields, so it counts as unreadable and not as
  // a refusal.
  service_.override_token_reply(200, R"({"access_token":"a"})");
  EXPECT_EQ(supabase::sign_in_grant(c, "password", good).error(), supabase::kUnreadable);
  // One byte over 1 MiB, with a success status: there is nothing to read tokens from, so the text
  // is the one for an unreadable reply.
  service_.override_token_reply(200, std::string((1u << 20) + 1, 'x'));
  EXPECT_EQ(supabase::sign_in_grant(c, "pkce", pkce).error(), supabase::kUnreadable);
  service_.override_token_reply(429, "");
  EXPECT_EQ(supabase::sign_in_grant(c, "password", good).error(),
            "Too many sign-in attempts. Wait a minute and try again.");
  // A refusal over the size cap keeps its status: read as a refusal whose body cannot be read.
  const std::string over_cap = std::string((1u << 20) + 1, 'x');
  service_.override_token_reply(400, over_cap);
  EXPECT_EQ(supabase::sign_in_grant(c, "pkce", pkce).error(), "The sign-in server refused the request (400).");
  EXPECT_EQ(supabase::sign_in_grant(c, "password", good).error(), "The sign-in server refused the request (400).");
  // The status alone is enough for the rate limit text, so losing the oversized body changes
  // nothing.
  service_.override_token_reply(429, over_cap);
  EXPECT_EQ(supabase::sign_in_grant(c, "password", good).error(),
            "Too many sign-in attempts. Wait a minute and try again.");
  service_.override_token_reply(std::nullopt);

  // A wrong key is the service's refusal, not a transport failure.
  auth::AuthConfig wrong_key = *config_;
  // The key is changed in a copy, so config_ and the client c keep the working one for the checks
  // that follow.
  wrong_key.publishable_key = "sb_publishable_wrong";
  auto other = AuthClient::create(wrong_key);
  EXPECT_EQ(supabase::sign_in_grant(*other, "pkce", pkce).error(), "The sign-in server refused the request (401).");

  // With no connection there is no status to report, and both grants give the same fixed text.
  service_.set_reachable(false);
  EXPECT_EQ(supabase::sign_in_grant(c, "password", good).error(), supabase::kUnreachable);
  EXPECT_EQ(supabase::sign_in_grant(c, "pkce", pkce).error(), supabase::kUnreachable);
}

// The limit must be lowered before the client is made. A request that never gets an answer then
// ends after 300 ms as a network failure, and the outcome is retry, so a stalled service does not
// sign the user out.
TEST_F(SupabaseTest, HungRequestsEndAtTheRequestLimit) {
  config_->request_timeout = 300ms;
  AuthClient c = client();
  service_.hang(true);
  auto out = supabase::refresh_session(c, "rt-x");
  EXPECT_EQ(out.kind, supabase::RefreshOutcome::Kind::retry);
  EXPECT_TRUE(out.text.starts_with("network: ")) << out.text;
  // The service is released again so that it does not go on holding requests after the check.
  service_.hang(false);
}

// call_rpc hands back the bare status, here 204, while the checked form and claim_device_session
// turn a refusal into a sentence with its number. The access token comes from a real refresh
// against the fake, because it answers 401 to a token it did not issue.
TEST_F(SupabaseTest, RemoteProcedureStatuses) {
  AuthClient c = client();
  auto tokens = supabase::refresh_session(c, service_.issue_refresh_token("ada@example.com")).tokens;
  EXPECT_TRUE(supabase::claim_device_session(c, tokens.access_token));
  EXPECT_EQ(supabase::call_rpc(c, "claim_device_session", tokens.access_token, {{"device", "desktop"}}), 204);
  EXPECT_EQ(supabase::claim_device_session(c, "not-a-token").error(), "The server refused the request (401).");
  service_.set_rpc_status("delete_my_account", 500);
  EXPECT_EQ(supabase::call_rpc_checked(c, "delete_my_account", tokens.access_token, nlohmann::ordered_json::object())
                .error(),
            "The server refused the request (500).");
  service_.set_reachable(false);
  EXPECT_EQ(supabase::claim_device_session(c, tokens.access_token).error(), supabase::kUnreachable);
}

// The local sign-out does not depend on the server's answer, so a failure here has no result to
// return and shows only in the log. The call returns before the request is done; wait() is needed
// so that the log and the service's record are complete when they are checked.
TEST_F(SupabaseTest, ServerSignOutFailuresAreOnlyLogged) {
  AuthClient c = client();
  auto tokens = supabase::refresh_session(c, service_.issue_refresh_token("ada@example.com")).tokens;
  diag::Capture log;
  supabase::sign_out_on_server(c, tokens.access_token).wait();
  EXPECT_EQ(service_.logged_out_tokens().count(tokens.access_token), 1u);
  EXPECT_EQ(log.count("[auth] server sign-out failed"), 0u);

  supabase::sign_out_on_server(c, "unknown").wait();
  EXPECT_TRUE(log.contains("[auth] server sign-out failed: status 401"));

  service_.set_reachable(false);
  supabase::sign_out_on_server(c, tokens.access_token).wait();
  // The searched text includes the "network: " part, so the 401 line logged just before is not
  // counted.
  EXPECT_EQ(log.count("[auth] server sign-out failed: network: "), 1u);
  // The capture covers all three sign-outs, so this also checks that the successful one did not
  // log its token.
  EXPECT_FALSE(log.contains(tokens.access_token));
  EXPECT_FALSE(log.contains("127.0.0.1"));
}

}  // namespace
