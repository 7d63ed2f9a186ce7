/*
 * Sends plugin commands through the router and checks both the reply and what reached the system
 * services. The fixture joins a recording fake of those services with a policy that asks the real
 * descriptor, so the grants under test are the program's own. A call passes the policy first and
 * reaches a service only if it is allowed; tests therefore look at the fake's records as well as
 * the reply, to show that a refused call had no effect.
 */
#include <gtest/gtest.h>

#include <future>

#include "desktop/descriptor.hpp"
#include "shell/plugins.hpp"

namespace {

using ipc::Reply;
using nlohmann::json;
using namespace std::chrono_literals;

// Keeps what each service was asked to do, so that tests can inspect it afterwards. The
// server_answers switch drives both the permission answer and the failure of show_notification, as
// one absent server would.
class FakeServices : public shell::PluginServices {
 public:
  std::expected<void, std::string> write_clipboard_text(const std::string& text) override {
    clipboard = text;
    return {};
  }
  bool notification_server_answers() override { return server_answers; }
  std::expected<void, std::string> show_notification(const std::string& title, const std::string& body,
                                                     std::optional<std::int64_t> id) override {
    // Recorded before the failure is decided, so the list also holds attempts that ended in an
    // error.
    shown.push_back({title, body, id});
    if (!server_answers) return std::unexpected(std::string("no notification server"));
    return {};
  }
  std::expected<void, std::string> open_url(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  void run_in_background(std::function<void()> job) override {
    ++background;
    // The job runs on another thread, as its callers must expect, but is joined at once. Its reply
    // has therefore been given by the time this returns, and tests need no waiting of their own.
    std::thread(std::move(job)).join();
  }

  struct Shown {
    std::string title, body;
    std::optional<std::int64_t> id;
  };
  bool server_answers = true;
  std::optional<std::string> clipboard;
  std::vector<Shown> shown;
  std::vector<std::string> opened;
  int background = 0;
};

class PluginsTest : public ::testing::Test {
 protected:
  PluginsTest() {
    policy_.allowed = [](std::string_view label, bool embedded, std::string_view cmd) {
      return descriptor::is_plugin_command_allowed(label, embedded, cmd);
    };
    policy_.url_in_scope = [](std::string_view url) { return descriptor::opener_url_allowed(url); };
  }

  // Routes one command and returns its reply, checking that exactly one was given. The defaults
  // describe the allowed caller, the main window showing the embedded page, so a test names only
  // what it changes.
  Reply call(const std::string& cmd, json args = json::object(), std::string label = "main", bool embedded = true) {
    std::promise<Reply> p;
    auto f = p.get_future();
    int replies = 0;
    shell::route_plugin(services_, policy_,
                        shell::PluginCall{label, embedded, cmd, std::move(args), [&](Reply r) {
                                            // Only the first reply fills the promise, because
                                            // setting it twice would throw. A second one is merely
                                            // counted, and the check of the count below then
                                            // reports it as an ordinary test failure.
                                            if (replies++ == 0) p.set_value(std::move(r));
                                          }});
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready) << cmd;
    EXPECT_EQ(replies, 1) << cmd;
    return f.get();
  }

  FakeServices services_;
  shell::PluginPolicy policy_;
};

TEST_F(PluginsTest, WritesClipboardText) {
  EXPECT_EQ(call("plugin:clipboard-manager|write_text", {{"text", "hello\nworld"}}), Reply::null());
  EXPECT_EQ(services_.clipboard, "hello\nworld");
}

TEST_F(PluginsTest, ClipboardWriteNeedsItsText) {
  Reply r = call("plugin:clipboard-manager|write_text", {{"txt", "x"}});
  EXPECT_EQ(r, Reply::error("invalid args `text` for command `plugin:clipboard-manager|write_text`: missing required key text"));
  // The optional is still unset, which differs from an empty text: the fake was not called at all.
  EXPECT_FALSE(services_.clipboard);
}

TEST_F(PluginsTest, RefusesWhatTheGrantDoesNotAllow) {
  struct Refused {
    const char* cmd;
    const char* label;
    bool embedded;
  };
  // Each case breaks one condition of the grant and leaves the others fulfilled: the command, the
  // window's label or the embedded origin. The last one lacks the "plugin:" start, and the error
  // repeats the command just as it was sent.
  for (const Refused& c : {Refused{"plugin:clipboard-manager|read_text", "main", true},
                           Refused{"plugin:clipboard-manager|write_html", "main", true},
                           Refused{"plugin:global-shortcut|register", "main", true},
                           Refused{"plugin:opener|open_path", "main", true},
                           Refused{"plugin:window|close", "main", true},
                           Refused{"plugin:clipboard-manager|write_text", "other", true},
                           Refused{"plugin:clipboard-manager|write_text", "main", false},
                           Refused{"plugin:nonsense", "main", true},
                           Refused{"clipboard-manager|write_text", "main", true}}) {
    Reply r = call(c.cmd, {{"text", "x"}}, c.label, c.embedded);
    EXPECT_EQ(r, Reply::error(std::string(c.cmd) + " not allowed")) << c.cmd << " " << c.label;
  }
  EXPECT_FALSE(services_.clipboard);
}

// Permission is not stored anywhere in this test: each answer follows the server's state at the
// time of the call, and a request answers the same as a query. Three commands in two states make
// the six background jobs counted at the end.
TEST_F(PluginsTest, NotificationPermissionFollowsTheNotificationServer) {
  EXPECT_EQ(call("plugin:notification|is_permission_granted"), Reply::json("true"));
  EXPECT_EQ(call("plugin:notification|permission_state"), Reply::json("\"granted\""));
  EXPECT_EQ(call("plugin:notification|request_permission"), Reply::json("\"granted\""));
  services_.server_answers = false;
  EXPECT_EQ(call("plugin:notification|is_permission_granted"), Reply::json("false"));
  EXPECT_EQ(call("plugin:notification|permission_state"), Reply::json("\"denied\""));
  EXPECT_EQ(call("plugin:notification|request_permission"), Reply::json("\"denied\""));
  // The server is asked off the main thread: it is a round trip on the session bus.
  EXPECT_EQ(services_.background, 6);
}

TEST_F(PluginsTest, NotifyShowsTitleBodyAndId) {
  EXPECT_EQ(call("plugin:notification|notify", {{"options", {{"title", "Transcribed"}, {"body", "Hello"}, {"id", 7001}}}}),
            Reply::null());
  // Only the title is given here. The missing body is passed on as an empty string, while the
  // missing id stays unset instead of becoming 0, which would be a valid id.
  EXPECT_EQ(call("plugin:notification|notify", {{"options", {{"title", "Limit reached"}}}}), Reply::null());
  ASSERT_EQ(services_.shown.size(), 2u);
  EXPECT_EQ(services_.shown[0].title, "Transcribed");
  EXPECT_EQ(services_.shown[0].body, "Hello");
  EXPECT_EQ(services_.shown[0].id, 7001);
  EXPECT_EQ(services_.shown[1].body, "");
  EXPECT_EQ(services_.shown[1].id, std::nullopt);

  services_.server_answers = false;
  EXPECT_EQ(call("plugin:notification|notify", {{"options", {{"title", "x"}}}}), Reply::error("no notification server"));
  EXPECT_TRUE(call("plugin:notification|notify", {{"options", {{"body", "no title"}}}}).is_error());
}

TEST_F(PluginsTest, OpensOnlyAddressesInTheOpenersScope) {
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://console.groq.com/keys"}}), Reply::null());
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "mailto:help@example.com"}}), Reply::null());
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/", "talvex://localhost/"}) {
    EXPECT_TRUE(call("plugin:opener|open_url", {{"url", url}}).is_error()) << url;
  }
  // The address itself is in scope, so it is the argument choosing a program that causes the
  // refusal.
  EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "https://example.com"}, {"with", "firefox"}}).is_error());
  // Comparing the whole list shows that none of the refused addresses reached the service.
  EXPECT_EQ(services_.opened, (std::vector<std::string>{"https://console.groq.com/keys", "mailto:help@example.com"}));
}

// Two subscriptions to the same event must get different ids, as otherwise ending one could not be
// told from ending the other. The id travels as a JSON number and is handed back unchanged to
// unlisten.
TEST_F(PluginsTest, EventSubscriptionsAnswerIdsThatUnlistenAccepts) {
  Reply first = call("plugin:event|listen", {{"event", "auth:changed"}, {"handler", 1}});
  Reply second = call("plugin:event|listen", {{"event", "auth:changed"}, {"handler", 2}});
  ASSERT_EQ(first.kind, Reply::Kind::json);
  EXPECT_NE(first, second);
  EXPECT_TRUE(json::parse(first.body).is_number_integer());
  EXPECT_EQ(call("plugin:event|unlisten", {{"event", "auth:changed"}, {"eventId", json::parse(first.body)}}), Reply::null());
}

TEST_F(PluginsTest, TheRestOfTheGrantIsNotSupportedHere) {
  for (const char* cmd : {"plugin:window|title", "plugin:haptics|vibrate", "plugin:notification|batch",
                          "plugin:tray|set_icon", "plugin:app|version"}) {
    // Makes sure that the policy lets the command through. Without this the test could not tell a
    // command that is granted but has no implementation here from one that is refused earlier with
    // another text.
    ASSERT_TRUE(descriptor::is_plugin_command_allowed("main", true, cmd)) << cmd;
    EXPECT_EQ(call(cmd), Reply::error("not supported on this platform")) << cmd;
  }
}

}  // namespace
