// The account commands as the page calls them: through the sign-in gate and the dispatcher.
#include <gtest/gtest.h>

#include <future>

#include "auth_fixture.hpp"
#include "ipc/mod.hpp"

namespace {

// Sends account commands through the sign-in gate and compares the reply text. call() blocks until
// the reply arrives and pairs it with the count of "auth:changed" events sent by then, so a test
// can tell whether the event came first. The account state carries over from one call to the next
// within a test, so the order of calls matters.
class AuthCommandsTest : public AuthTest {
 protected:
  // Sends one request through the gate; answers the reply ("error: ..." for errors) and the number of
  // "auth:changed" events that had been sent when it arrived.
  std::pair<std::string, std::size_t> call(const std::string& cmd, nlohmann::json args = nullptr) {
    // Shared with the reply callback, so a reply that comes after the 20 s wait below still finds
    // a live promise.
    auto promise = std::make_shared<std::promise<std::pair<std::string, std::size_t>>>();
    auto f = promise->get_future();
    ipc::Request r{cmd, std::move(args), [this, promise](ipc::Reply reply) {
                     std::string text = reply.is_error() ? "error: " + reply.body : reply.body;
                     promise->set_value({text, app_.auth_events().size()});
                   }};
    EXPECT_TRUE(ipc::auth_gate(app_, std::move(r)));
    if (f.wait_for(20s) != std::future_status::ready) return {"no reply", 0};
    return f.get();
  }
};

TEST_F(AuthCommandsTest, EmailSignInRepliesAfterTheEvent) {
  auto [reply, events] = call("sign_in_with_email", {{"email", "bob@example.com"}, {"password", "hunter2"}});
  EXPECT_EQ(reply, signed_in_json("bob@example.com"));
  EXPECT_EQ(events, 1u);
  EXPECT_EQ(call("auth_status").first, signed_in_json("bob@example.com"));
}

TEST_F(AuthCommandsTest, ArgumentsAreChecked) {
  EXPECT_TRUE(call("sign_in", {{"provider", "github"}}).first.starts_with("error: invalid args `provider` for command `sign_in`"));
  EXPECT_TRUE(call("sign_in_with_email", {{"email", "a@b"}}).first.starts_with("error: invalid args `password`"));
  EXPECT_TRUE(app_.auth_events().empty());
}

TEST_F(AuthCommandsTest, SignOutAndDeleteNeedASignedInAccount) {
  EXPECT_EQ(call("sign_out").first, "error: SIGNED_OUT");
  EXPECT_EQ(call("delete_account").first, "error: SIGNED_OUT");
  // Sets only the in-memory status; no sign-in has stored a session or an access token. Deleting
  // then asks for a new sign-in, while signing out still succeeds.
  state_->auth.state.replace(AuthSignedIn{"ada@example.com", true});
  EXPECT_EQ(call("delete_account").first, "error: Sign in again before deleting your account.");
  EXPECT_EQ(call("sign_out").first, "null");
  EXPECT_EQ(call("auth_status").first, kSignedOutJson);
}

TEST_F(AuthCommandsTest, CancelSignInEndsTheBrowserSignIn) {
  // sign_in replies only when the browser sign-in ends, so it needs its own thread. Waiting for
  // the opened address makes sure there is a sign-in to cancel.
  auto waiting = std::async(std::launch::async, [this] { return call("sign_in", {{"provider", "google"}}); });
  ASSERT_TRUE(next_opened());
  EXPECT_EQ(call("cancel_sign_in").first, "null");
  EXPECT_EQ(waiting.get().first, "error: SIGN_IN_CANCELLED");
}

}  // namespace
