/*
 * Sends named commands with JSON arguments through the auth gate and compares the text of the
 * replies. Some tests use the program's own command table; others register small bodies in a local
 * table to check threads, result types and exceptions. The fixture starts signed out, so a test
 * calls sign_in() first unless the gate lets its command through in that state. State that a
 * command reads, such as settings or a pending sign-in, is set under its mutex, and the lock is
 * released before the call. The last two tests need no application: they check the rules for
 * registering a command and the text form of a reply.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ipc_fixture.hpp"
#include "platform/log.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST_F(IpcTest, PhoneEditionCommandsAnswerTheirFixedValues) {
  sign_in();
  struct Row {
    const char* cmd;
    json args;
    // This is text_of() output, so a JSON value stands as it is and an error's text follows
    // "error: ".
    const char* expected;
  } rows[] = {
      {"take_shortcut_toggle", nullptr, "false"},
      {"floating_recorder_allowed", nullptr, "false"},
      {"volume_shortcut_enabled", nullptr, "false"},
      {"add_dictate_tile", nullptr, "error: Quick Settings tiles exist only on Android."},
      {"add_dictate_widget", nullptr, "error: Home-screen widgets exist only on Android."},
      {"allow_floating_recorder", nullptr, "error: The floating recorder exists only on Android."},
      {"open_phone_settings", {{"page", "app_info"}}, "error: These settings exist only on phones."},
      {"copy_privately", {{"text", ""}}, "error: Private copy isn't available on this platform."},
  };
  for (const auto& r : rows) EXPECT_EQ(text_of(call(r.cmd, r.args)), r.expected) << r.cmd;
}

TEST_F(IpcTest, AuthStatusFollowsTheAccountState) {
  struct Row {
    AuthStatus status;
    const char* expected;
  } rows[] = {
      {AuthChecking{}, R"({"kind":"checking"})"},
      {AuthSignedOut{}, R"({"kind":"signed_out"})"},
      {AuthOffline{}, R"({"kind":"offline"})"},
      {AuthSignedIn{"ada@example.com", true}, R"({"kind":"signed_in","email":"ada@example.com","local_transcription":true})"},
  };
  for (const auto& r : rows) {
    // The status is replaced inside the same AppState, so the next call sees it without a new
    // fixture. The command answers in the signed-out states too, because the gate lets its name
    // through.
    set_auth(r.status);
    EXPECT_EQ(text_of(call("auth_status")), r.expected);
  }
}

TEST_F(IpcTest, CancelSignInFiresThePendingCancellerOnce) {
  // The receiving end shows whether the command fired the canceller that is about to be stored.
  auto [tx, rx] = rt::oneshot<bool>();
  {
    // The block ends the lock before the call. The command runs on this same thread, so a lock
    // still held here could block it for good.
    std::lock_guard lock(state_->auth.pending_sign_in_m);
    state_->auth.pending_sign_in = std::move(tx);
  }
  EXPECT_EQ(text_of(call("cancel_sign_in")), "null");
  // No wait is needed: a synchronous command has finished by the time call() returns.
  EXPECT_EQ(rx.try_recv(), std::optional<bool>(true));
  {
    std::lock_guard lock(state_->auth.pending_sign_in_m);
    // The slot must be emptied as well as fired, so that a second cancel finds nothing to send.
    EXPECT_FALSE(state_->auth.pending_sign_in.has_value());
  }
  // Nothing pending: still null.
  EXPECT_EQ(text_of(call("cancel_sign_in")), "null");
}

TEST_F(IpcTest, HistoryCommandsWorkOnTheStateStore) {
  sign_in();
  // The returned entry carries the id that the later commands need.
  HistoryEntry e = store_->insert_front(history::new_entry("hello there", 1500));

  json list = json::parse(call("get_history").reply->body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], e.id);
  EXPECT_EQ(list[0]["text"], "hello there");

  // An entry without audio answers null here, while sharing it is an error. Sharing also tells an
  // unknown id from a known one that has no recording.
  EXPECT_EQ(text_of(call("get_entry_audio_path", {{"id", e.id}})), "null");
  EXPECT_EQ(text_of(call("share_entry_audio", {{"id", "nope"}})), "error: This dictation no longer exists.");
  EXPECT_EQ(text_of(call("share_entry_audio", {{"id", e.id}})), "error: This dictation has no saved audio.");

  json usage = json::parse(call("get_history_disk_usage").reply->body);
  for (const char* k : {"history_json_bytes", "audio_bytes", "audio_file_count", "total_bytes", "disk_free_bytes"}) {
    EXPECT_TRUE(usage.contains(k)) << k;
  }

  // The reply says whether something was removed, so repeating the delete gives false, not an
  // error.
  EXPECT_EQ(text_of(call("delete_entry", {{"id", e.id}})), "true");
  EXPECT_EQ(text_of(call("delete_entry", {{"id", e.id}})), "false");
  store_->insert_front(history::new_entry("again", 10));
  EXPECT_EQ(text_of(call("clear_history")), "null");
  EXPECT_EQ(text_of(call("get_history")), "[]");
  // Matches the fixture's store, which is built on a vault that has a key.
  EXPECT_EQ(text_of(call("storage_status")), R"({"kind":"encrypted"})");
}

TEST_F(IpcTest, SettingsAreAnsweredWithoutTheKey) {
  sign_in();
  {
    std::unique_lock lock(state_->settings_m);
    state_->settings.cloud_api_key = "gsk_secret";
  }
  // The whole reply text is searched below, not one field, so the key would be found under any
  // name. The page learns only that a key is set.
  std::string got = text_of(call("get_settings"));
  json v = json::parse(got);
  EXPECT_EQ(v["has_cloud_api_key"], true);
  EXPECT_EQ(got.find("gsk_secret"), std::string::npos);
}

TEST_F(IpcTest, SyncBodiesRunOnTheCallingThreadAsyncOnesOnTheirOwn) {
  sign_in();
  ipc::CommandTable t;
  // Both ids start out as "no thread", a value that also differs from this thread's id. The last
  // check therefore proves that the async body ran at all.
  std::thread::id sync_thread, async_thread;
  t.add("where_sync", ipc::Kind::sync, [&](ipc::Ctx&) { sync_thread = std::this_thread::get_id(); });
  t.add("where_async", ipc::Kind::async, [&](ipc::Ctx&) { async_thread = std::this_thread::get_id(); });
  EXPECT_EQ(text_of(call(t, "where_sync")), "null");
  EXPECT_EQ(text_of(call(t, "where_async")), "null");
  EXPECT_EQ(sync_thread, std::this_thread::get_id());
  EXPECT_NE(async_thread, std::this_thread::get_id());
  EXPECT_NE(async_thread, std::thread::id{});
}

TEST_F(IpcTest, AsyncCommandsReplyInTheOrderTheyFinish) {
  sign_in();
  ipc::CommandTable t;
  // The list names the JSON keys in the order of the body's parameters after the context, so "ms"
  // is converted and passed as ms.
  t.add("sleep", ipc::Kind::async, {"ms"}, [](ipc::Ctx& c, std::uint32_t ms) {
    rt::sleep_for(c.stop, std::chrono::milliseconds(ms));
    return ms;
  });
  std::mutex m;
  std::vector<std::string> order;
  std::condition_variable cv;
  // The slow request goes first, so replies in starting order would give 300, 10 and fail.
  for (std::uint32_t ms : {300u, 10u}) {
    // The requests are built by hand because call() waits for each reply, which would run the two
    // bodies one after the other.
    ipc::Request r{"sleep", {{"ms", ms}}, [&](ipc::Reply rep) {
                     std::lock_guard lock(m);
                     order.push_back(rep.body);
                     // Notifying under the lock keeps cv alive during the call: the test can't see
                     // the second entry and return until the lock is free.
                     cv.notify_all();
                   }};
    // Started at once: the handler does not wait for the body.
    auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(ipc::auth_gate(t, app_, std::move(r)));
    // The limit lies below the first body's 300 ms, so a gate that waited for that body would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 250ms);
  }
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"10", "300"}));
}

TEST_F(IpcTest, BodyResultsBecomeReplies) {
  sign_in();
  ipc::CommandTable t;
  // The length is given because the text starts with a NUL; without it the string would be empty.
  t.add("bytes", ipc::Kind::async, [](ipc::Ctx&) { return ipc::RawBytes{std::string("\x00\x01\xff", 3)}; });
  t.add("value_or_error", ipc::Kind::sync, {"fail"}, [](ipc::Ctx&, bool fail) -> std::expected<std::vector<float>, std::string> {
    if (fail) return std::unexpected(std::string("it failed"));
    // Both numbers are exact in binary, so the float values print as 0.5 and 0.25 with no rounding
    // digits.
    return std::vector<float>{0.5f, 0.25f};
  });
  t.add("maybe", ipc::Kind::sync, [](ipc::Ctx&) { return std::optional<std::string>(); });
  t.add("silent", ipc::Kind::sync, [](ipc::Ctx&) { return ipc::NoReply{}; });

  Outcome b = call(t, "bytes");
  ASSERT_TRUE(b.reply);
  EXPECT_EQ(b.reply->kind, ipc::Reply::Kind::bytes);
  EXPECT_EQ(b.reply->body, std::string("\x00\x01\xff", 3));
  // The bytes 00 01 ff split into the 6-bit groups 0, 0, 7 and 63, which are A, A, H and /.
  EXPECT_EQ(ipc::envelope(*b.reply), R"({"ok":true,"bytes_base64":"AAH/"})");

  EXPECT_EQ(text_of(call(t, "value_or_error", {{"fail", false}})), "[0.5,0.25]");
  EXPECT_EQ(text_of(call(t, "value_or_error", {{"fail", true}})), "error: it failed");
  EXPECT_EQ(text_of(call(t, "maybe")), "null");

  // No reply will come, so the wait is cut to 100 ms from the default ten seconds. The request
  // still counts as handled.
  Outcome s = call(t, "silent", nullptr, true, 100ms);
  EXPECT_TRUE(s.handled);
  EXPECT_FALSE(s.reply);
}

TEST_F(IpcTest, ExceptionsBecomeErrorRepliesAndNoArgumentIsLogged) {
  sign_in();
  ipc::CommandTable t;
  auto thrower = [](ipc::Ctx&, std::string password) -> bool { throw std::runtime_error("boom"); };
  t.add("throw_sync", ipc::Kind::sync, {"password"}, thrower);
  t.add("throw_async", ipc::Kind::async, {"password"}, thrower);
  t.add("bad_arg", ipc::Kind::sync, {"n"}, [](ipc::Ctx&, std::uint32_t) { return true; });

  // Created before the calls, so that what they log is captured.
  diag::Capture capture;
  EXPECT_EQ(text_of(call(t, "throw_sync", {{"password", "hunter2-secret"}})), "error: internal error: boom");
  EXPECT_EQ(text_of(call(t, "throw_async", {{"password", "hunter2-secret"}})), "error: internal error: boom");
  // The text can't become a number, so the body is not reached. The error names the key, and the
  // check below makes sure the value stays out of the log.
  EXPECT_TRUE(text_of(call(t, "bad_arg", {{"n", "hunter2-secret"}})).starts_with("error: invalid args `n`"));
  // Shows that the failure was logged, so that finding no secret below isn't merely the result of
  // an empty log.
  EXPECT_TRUE(capture.contains("throw_sync"));
  EXPECT_EQ(capture.count("hunter2"), 0u);
}

TEST_F(IpcTest, AResponderThatThrowsDoesNotEscape) {
  sign_in();
  ipc::Request r{"auth_status", nullptr, [](ipc::Reply) { throw std::runtime_error("page gone"); }};
  // The command is synchronous, so an exception from the responder would surface in this very
  // call. The gate must still report the request as handled.
  EXPECT_NO_THROW(EXPECT_TRUE(ipc::auth_gate(app_, std::move(r))));
}

TEST(CommandTableShape, KeysMustMatchParametersAndNamesBeUnique) {
  ipc::CommandTable t;
  // One key for two parameters, then one key for none: both are refused when registering, before a
  // request could bind arguments wrongly.
  EXPECT_THROW(t.add("two", ipc::Kind::sync, {"a"}, [](ipc::Ctx&, std::string, std::string) { return 0; }),
               std::logic_error);
  EXPECT_THROW(t.add("none", ipc::Kind::sync, {"a"}, [](ipc::Ctx&) { return 0; }), std::logic_error);
  t.add("once", ipc::Kind::sync, [](ipc::Ctx&) { return 0; });
  EXPECT_THROW(t.add("once", ipc::Kind::async, [](ipc::Ctx&) { return 1; }), std::logic_error);
  // Of the four attempts one counts, so a failed add leaves no entry behind, and a repeated name
  // is refused even with another kind.
  EXPECT_EQ(t.size(), 1u);
}

TEST(Envelope, JsonErrorAndBase64Forms) {
  // The JSON body is placed in the envelope as it is; quoting it again would turn the object into
  // a string.
  EXPECT_EQ(ipc::envelope(ipc::Reply::json(R"({"a":1})")), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(ipc::envelope(ipc::Reply::null()), R"({"ok":true,"value":null})");
  EXPECT_EQ(ipc::envelope(ipc::Reply::error("say \"hi\"\n")), R"({"ok":false,"error":"say \"hi\"\n"})");
  // A path that is not UTF-8 must not break the reply.
  EXPECT_EQ(ipc::envelope(ipc::Reply::error("read /tmp/\xff: gone")), "{\"ok\":false,\"error\":\"read /tmp/\xEF\xBF\xBD: gone\"}");
  // The lengths cover each padding case: one byte left over gives "==", two give "=", none gives
  // no padding. "foob" is "Zm9v" for the first three bytes and "Yg==" for the last.
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& r : rows) EXPECT_EQ(ipc::base64_encode(r.in), r.out) << r.in;
}

}  // namespace
