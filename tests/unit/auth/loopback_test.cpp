// The loopback redirect listener: judging request lines, the exact replies, noise on the port, and the
// port's release.
#include <gtest/gtest.h>

#include <future>

#include "auth/loopback.hpp"
#include "auth_fixture.hpp"

namespace {

// Checks the listener that receives the sign-in redirect: first request lines, replies and path on
// their own, then a running listener over real sockets. start_wait() runs the blocking wait on
// another thread and returns the address given to the browser opener, which names the port and
// path to connect to. The tests then send raw bytes, act as the browser or request a stop, and
// result() collects the outcome. This fixed path serves only the parsing table; a live wait makes
// its own.
const std::string kPath = "/auth/callback/0123456789abcdef0123456789abcdef";

using loopback::Code;
using loopback::Failure;
using loopback::NotTheCallback;

// The first code counts, even beside an error, but an empty one is no code: "code=&code=second"
// does not move on to "second". Without a code, error_description is preferred to error, even when
// it is empty. Values are form-decoded, so "a%20b+c" gives "a b c" and the invalid byte %FF
// becomes U+FFFD. Dot segments are resolved before the path is compared, while method and path are
// case-sensitive. Spaces, tabs and U+00A0 separate the words, and the protocol version may be
// absent.
TEST(ParseRequestLine, JudgesEachLine) {
  const std::string P = kPath;
  struct Row {
    std::string line;
    loopback::CallbackOutcome expected;
  } rows[] = {
      {"GET " + P + "?code=abc HTTP/1.1", Code{"abc"}},
      {"GET " + P + "?code=&error=access_denied&error_description=User+cancelled HTTP/1.1",
       Failure{"Sign-in failed: User cancelled"}},
      {"GET " + P + "?state=x HTTP/1.1", Failure{"Sign-in failed: no sign-in code was returned"}},
      {"GET " + P + " HTTP/1.1", Failure{"Sign-in failed: no sign-in code was returned"}},
      {"GET " + P + "?code=abc&error=x HTTP/1.1", Code{"abc"}},
      {"GET " + P + "?error=access_denied HTTP/1.1", Failure{"Sign-in failed: access_denied"}},
      {"GET " + P + "?error=a&error_description= HTTP/1.1", Failure{"Sign-in failed: "}},
      {"GET " + P + "?code=&code=second HTTP/1.1", Failure{"Sign-in failed: no sign-in code was returned"}},
      {"GET " + P + "?code=a%20b+c&code=d HTTP/1.1", Code{"a b c"}},
      {"GET " + P + "?code=%FF HTTP/1.1", Code{"\xEF\xBF\xBD"}},
      {"GET " + P + "?code=abc#fragment HTTP/1.1", Code{"abc"}},
      {"GET /auth/./callback/0123456789abcdef0123456789abcdef?code=abc HTTP/1.1", Code{"abc"}},
      {"GET /auth/x/../callback/0123456789abcdef0123456789abcdef?code=abc HTTP/1.1", Code{"abc"}},
      {"GET /auth/%2e/callback/0123456789abcdef0123456789abcdef?code=abc HTTP/1.1", Code{"abc"}},
      {"  GET \t " + P + "?code=abc   HTTP/1.1 extra", Code{"abc"}},
      {"GET\xC2\xA0" + P + "?code=abc", Code{"abc"}},
      {"GET " + P + "?code=abc", Code{"abc"}},
      {"HEAD " + P + "?code=abc HTTP/1.1", NotTheCallback{}},
      {"POST " + P + "?code=abc HTTP/1.1", NotTheCallback{}},
      {"get " + P + "?code=abc HTTP/1.1", NotTheCallback{}},
      {"GET /favicon.ico HTTP/1.1", NotTheCallback{}},
      {"GET /auth/callback/0123456789ABCDEF0123456789ABCDEF?code=abc HTTP/1.1", NotTheCallback{}},
      {"GET " + P + "/?code=abc HTTP/1.1", NotTheCallback{}},
      {"GET /auth/callback/0123456789abcdef0123456789abcdef0?code=abc HTTP/1.1", NotTheCallback{}},
      {"GET http://evil" + P + "?code=abc HTTP/1.1", NotTheCallback{}},
      {"GET @evil" + P + "?code=abc HTTP/1.1", Code{"abc"}},
      {"GET", NotTheCallback{}},
      {"", NotTheCallback{}},
      {"GET " + P + "\xff?code=abc HTTP/1.1", NotTheCallback{}},
  };
  for (const auto& r : rows) EXPECT_EQ(loopback::parse_request_line(r.line, kPath), r.expected) << r.line;
}

TEST(LoopbackReplies, AreByteExact) {
  EXPECT_EQ(loopback::redirect_reply("https://auth.example.com/signed-in"),
            "HTTP/1.1 303 See Other\r\nLocation: https://auth.example.com/signed-in\r\nCache-Control: no-store\r\n"
            "Referrer-Policy: no-referrer\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(loopback::not_found_reply(), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(loopback::not_found_reply().size(), 64u);
}

TEST(CallbackPath, IsFreshLowerCaseHex) {
  auto a = loopback::new_callback_path();
  auto b = loopback::new_callback_path();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), std::string("/auth/callback/").size() + 32);
  EXPECT_TRUE(a->starts_with("/auth/callback/"));
  // The prefix is 15 characters long, so substr(15) holds just the 32 random digits.
  EXPECT_EQ(a->substr(15).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

class LoopbackTest : public AuthTest {
 protected:
  // Starts a wait; answers the sign-in address it opened.
  std::string start_wait() {
    auto client = supabase::AuthClient::create(*config_);
    pkce_ = *auth::pkce_pair();
    // The wait blocks until there is an outcome, so it runs on its own thread. The client is
    // copied in because the local one is gone when start_wait() returns; the challenge is read
    // from the fixture, so pkce_ must be set before this.
    result_ = std::async(std::launch::async, [this, client = *client] {
      return loopback::wait_for_callback(client, SignInProvider::google, pkce_.challenge, app_, stop_.get_token());
    });
    auto url = next_opened();
    EXPECT_TRUE(url);
    return url.value_or("");
  }
  // get() empties the future, so a test can call this once for each start_wait().
  std::expected<std::string, std::string> result() {
    EXPECT_EQ(result_.wait_for(20s), std::future_status::ready);
    return result_.get();
  }

  auth::PkcePair pkce_;
  std::stop_source stop_;
  // Declared last so that it is destroyed first: the destructor of a std::async future waits for
  // its task, and that task still uses pkce_ and stop_.
  std::future<std::expected<std::string, std::string>> result_;
};

TEST_F(LoopbackTest, NoiseIsRefusedAndTheRealCallbackStillWorks) {
  const std::string url = start_wait();
  const auto port = redirect_port(url);
  const std::string path = redirect_path(url);
  // Only the digits change case, so this path differs from the real one in nothing but the case of
  // its hex letters.
  const std::string upper = "/auth/callback/" + [&] {
    std::string hex = path.substr(15);
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
  }();
  // A browser's spare connection that never says anything must not hold up the others.
  auto idle = std::async(std::launch::async, [port] { return raw_exchange(port, "", false, 3s); });

  const std::string not_found = loopback::not_found_reply();
  // A complete line that is not the callback gets the 404; input that never forms an acceptable
  // line gets no reply at all. The limit counts the line end: 8190 characters plus CRLF are 8192
  // bytes and are answered, 8191 plus CRLF are 8193 and are not. A bare LF does not end a line,
  // and a raw byte that is not UTF-8 spoils it, even with the right path and a code.
  struct Row {
    std::string bytes;
    bool half_close;
    std::string reply;
  } rows[] = {
      {"HEAD " + path + "?code=x HTTP/1.1\r\nHost: a\r\n\r\n", false, not_found},
      {"POST " + path + "?code=x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", false, not_found},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", false, not_found},
      {"GET " + upper + "?code=x HTTP/1.1\r\n\r\n", false, not_found},
      {"GET " + path + "/../other?code=x HTTP/1.1\r\n\r\n", false, not_found},
      {std::string(8190, 'A') + "\r\n", false, not_found},
      {std::string(8191, 'A') + "\r\n", false, ""},
      {std::string(9000, 'A'), false, ""},
      {"GET " + path + "?code=early", true, ""},
      {"GET " + path + "?code=bare-lf HTTP/1.1\n\n", true, ""},
      {"GET " + path + "?code=\xff HTTP/1.1\r\n\r\n", false, ""},
      {"", true, ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(raw_exchange(port, r.bytes, r.half_close), r.reply) << r.bytes.substr(0, 60);
  }
  // A zero wait only polls: the task must still be running after all the rows, several of which
  // carried the right path and a code.
  EXPECT_EQ(result_.wait_for(0s), std::future_status::timeout) << "noise ended the wait";

  auto reply = act_as_browser(url);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 303);
  EXPECT_EQ(reply->location, service_.base_url() + "/signed-in");
  auto code = result();
  ASSERT_TRUE(code) << code.error();
  // The prefix shows that this code came from the service and not from a noise row such as "early"
  // or "bare-lf".
  EXPECT_TRUE(code->starts_with("code-"));
  // The listener is gone: a reload of the redirect address is refused.
  EXPECT_TRUE(port_refuses(port));
  idle.wait();
}

TEST_F(LoopbackTest, ManyIdleConnectionsDoNotLockOutTheCallback) {
  const std::string url = start_wait();
  const auto port = redirect_port(url);
  std::vector<std::future<std::string>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::async(std::launch::async, [port] { return raw_exchange(port, "", false, 10s); }));
  }
  // Gives the idle connections time to reach the listener before the browser does.
  std::this_thread::sleep_for(100ms);
  auto reply = act_as_browser(url);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 303);
  EXPECT_TRUE(result());
  for (auto& f : idle) EXPECT_EQ(f.get(), "");  // all closed without a reply
}

TEST_F(LoopbackTest, TheRedirectIsByteExact) {
  const std::string url = start_wait();
  const auto port = redirect_port(url);
  std::string got = raw_exchange(port, "GET " + redirect_path(url) + "?code=abc HTTP/1.1\r\nHost: x\r\n\r\n", false);
  EXPECT_EQ(got, loopback::redirect_reply(service_.base_url() + "/signed-in"));
  // The wait hands back the code exactly as it arrived; exchanging it for a session is not part of
  // this call. value_or turns a failure into a plain mismatch.
  EXPECT_EQ(result().value_or("failed"), "abc");
}

TEST_F(LoopbackTest, AnErrorRedirectEndsTheWait) {
  service_.authorize_with_error("access_denied", "User cancelled");
  const std::string url = start_wait();
  auto reply = act_as_browser(url);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 303);
  // A refused sign-in is also answered with a 303, but to a different page from the one for
  // success.
  EXPECT_EQ(reply->location, service_.base_url() + "/sign-in-failed");
  EXPECT_EQ(result().error(), "Sign-in failed: User cancelled");
  EXPECT_TRUE(port_refuses(redirect_port(url)));
}

TEST_F(LoopbackTest, ASignInAddressCarriesTheListenerAndTheChallenge) {
  const std::string url = start_wait();
  auto u = platform::url::parse(url);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->origin(), service_.base_url());
  EXPECT_EQ(u->pathname(), "/auth/v1/authorize");
  auto pairs = u->query_pairs();
  // The address carries the challenge of the pair made in start_wait(), which ties the sign-in to
  // this wait.
  EXPECT_EQ(platform::url::first_value(pairs, "code_challenge"), pkce_.challenge);
  auto redirect = platform::url::first_value(pairs, "redirect_to").value_or("");
  EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
  EXPECT_TRUE(redirect_path(url).starts_with("/auth/callback/"));
  EXPECT_FALSE(port_refuses(redirect_port(url)));  // bound before the browser opened
  stop_.request_stop();
  EXPECT_EQ(result().error(), "SIGN_IN_CANCELLED");
  EXPECT_TRUE(port_refuses(redirect_port(url)));
}

TEST_F(LoopbackTest, StoppingClosesAnOpenConnectionToo) {
  const std::string url = start_wait();
  // A request line without its end keeps the listener reading, so the stop has to interrupt a
  // connection in progress as well as the wait for new ones.
  auto half = std::async(std::launch::async,
                         [port = redirect_port(url)] { return raw_exchange(port, "GET /auth/ca", false, 10s); });
  std::this_thread::sleep_for(100ms);
  stop_.request_stop();
  EXPECT_EQ(result().error(), "SIGN_IN_CANCELLED");
  EXPECT_EQ(half.get(), "");
}

TEST_F(LoopbackTest, ABrowserThatCannotOpenEndsTheWait) {
  std::string seen;
  // Replaced before the client is created from the configuration below. The address is kept
  // because it is the only way to learn the port.
  config_->open_url = [&seen](std::string_view url) -> std::expected<void, std::string> {
    seen = url;
    return std::unexpected(std::string("no handler for https"));
  };
  auto client = supabase::AuthClient::create(*config_);
  // Runs on the test's own thread, since the failing opener ends the wait at once. The empty stop
  // token can never be triggered, so a stop cannot be what ended it.
  auto r = loopback::wait_for_callback(*client, SignInProvider::apple, "challenge", app_, {});
  EXPECT_EQ(r.error(), "Couldn't open your browser: no handler for https");
  EXPECT_FALSE(seen.empty());
  EXPECT_TRUE(port_refuses(redirect_port(seen)));
}

}  // namespace
