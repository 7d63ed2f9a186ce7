// The Secret Service store and the file-manager call against real D-Bus services: runs under
// scripts/with-keyring.sh (a private session bus with an unlocked gnome-keyring).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/credentials.hpp"
#include "platform/opener.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"

using namespace std::chrono_literals;

namespace {

const std::string kService = "com.kelvaro.talvex";
// Object path of the collection that the helpers below lock and unlock.
const char* kLogin = "/org/freedesktop/secrets/collection/login";

// A second connection to the session bus that owns a well-known name and answers calls through a filter.
// `reply` true: every method call gets an empty reply (and is recorded); false: calls are swallowed, so the
// caller waits until its own time-out.
class FakeService {
 public:
  // Failures are recorded with ADD_FAILURE, because the ASSERT macros contain a return that a
  // constructor does not allow. When the connection fails, conn_ stays null and the destructor has
  // nothing to close.
  FakeService(const char* name, bool reply) : reply_(reply) {
    GError* err = nullptr;
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A connection of its own, not the shared one from g_bus_get_sync, so the fake is a separate
    // peer on the bus. The message-bus flag makes GLib send the opening Hello, without which the
    // bus accepts no other call.
    conn_ = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn_) {
      ADD_FAILURE() << "no bus connection: " << (err ? err->message : "?");
      if (err) g_error_free(err);
      return;
    }
    g_dbus_connection_set_exit_on_close(conn_, FALSE);
    // The filter goes in before the name is requested, so no call can slip past between owning the
    // name and listening. It runs on GDBus's worker thread, hence the mutex around the recorded
    // calls.
    g_dbus_connection_add_filter(conn_, &FakeService::filter, this, nullptr);
    // With DO_NOT_QUEUE the bus answers at once when somebody else owns the name, where it would
    // otherwise put this connection in a waiting line.
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", name, 4u /* DO_NOT_QUEUE */),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    guint code = 0;
    if (r) {
      g_variant_get(r, "(u)", &code);
      g_variant_unref(r);
    }
    // 1 means primary owner. The code is still 0 if the call itself failed, and then err holds the
    // reason; for any other answer err is null.
    if (code != 1) ADD_FAILURE() << "could not own " << name << ": " << (err ? err->message : "not primary owner");
    if (err) g_error_free(err);
  }
  ~FakeService() {
    if (conn_) {
      // Closing the connection also gives up the name, so a later caller no longer reaches this
      // fake.
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }

  struct Call {
    std::string member;
    std::vector<std::string> strings;  // the first argument when it is an array of strings
  };
  std::vector<Call> calls() {
    // Returns a copy taken under the lock, as the worker thread may append at any moment.
    std::lock_guard lock(m_);
    return calls_;
  }

 private:
  // The filter contract: returning the message passes it on to GDBus, returning null means it was
  // consumed and its reference must be dropped here. Filters see traffic in both directions, so
  // outgoing messages and replies are handed through untouched.
  static GDBusMessage* filter(GDBusConnection* conn, GDBusMessage* msg, gboolean incoming, gpointer self_ptr) {
    auto* self = static_cast<FakeService*>(self_ptr);
    if (!incoming || g_dbus_message_get_message_type(msg) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return msg;
    const char* iface = g_dbus_message_get_interface(msg);
    // Standard interfaces such as Peer and Properties stay with GDBus.
    // "org.freedesktop.FileManager1" does not begin with this prefix and is therefore recorded.
    if (iface && std::string_view(iface).starts_with("org.freedesktop.DBus")) return msg;
    Call c;
    c.member = g_dbus_message_get_member(msg) ? g_dbus_message_get_member(msg) : "";
    GVariant* body = g_dbus_message_get_body(msg);
    if (body && g_variant_n_children(body) > 0) {
      GVariant* first = g_variant_get_child_value(body, 0);
      // A call with another kind of first argument is still recorded, with an empty list.
      if (g_variant_is_of_type(first, G_VARIANT_TYPE("as"))) {
        gsize n = 0;
        const gchar** strv = g_variant_get_strv(first, &n);
        for (gsize i = 0; i < n; ++i) c.strings.emplace_back(strv[i]);
        // Only the array is freed: its strings belong to the variant, so they are copied before
        // the variant is released.
        g_free(strv);
      }
      g_variant_unref(first);
    }
    {
      std::lock_guard lock(self->m_);
      self->calls_.push_back(std::move(c));
    }
    // The call is recorded before the reply goes out, so a caller that has its answer can count on
    // finding the call in calls().
    if (self->reply_) {
      GDBusMessage* reply = g_dbus_message_new_method_reply(msg);
      g_dbus_connection_send_message(conn, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
      g_object_unref(reply);
    }
    g_object_unref(msg);
    return nullptr;
  }

  bool reply_;
  GDBusConnection* conn_ = nullptr;
  std::mutex m_;
  std::vector<Call> calls_;
};

// Returns a new reference to the shared session connection, or null; the caller releases it.
// Exit-on-close is on by default for this connection and would end the test program if the bus
// went away.
GDBusConnection* session_bus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

void lock_login_collection() {
  GDBusConnection* bus = session_bus();
  ASSERT_NE(bus, nullptr);
  // The "^ao" format reads a C array up to its null entry, so the terminator is required.
  const char* paths[] = {kLogin, nullptr};
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                            "org.freedesktop.Secret.Service", "Lock",
                                            g_variant_new("(^ao)", paths), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                            nullptr, &err);
  // err is set only when the call failed, and the message is evaluated only in that case.
  ASSERT_NE(r, nullptr) << err->message;
  g_variant_unref(r);
  g_object_unref(bus);
}

// As unlock_login_collection, but only answers whether it worked (for retries while a daemon restarts).
bool unlock_login_collection_quietly() {
  const char* password = std::getenv("VOCARRA_KEYRING_PASSWORD");
  GDBusConnection* bus = session_bus();
  if (!password || !bus) return false;
  bool ok = false;
  // The "plain" algorithm negotiates no encryption, so its input is just an empty string. The
  // reply holds an output value and the path of the new session, which the secret has to name.
  GVariant* opened = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
      g_variant_new("(sv)", "plain", g_variant_new_string("")), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (opened) {
    GVariant* out = nullptr;
    const char* session = nullptr;
    // "&o" borrows the path from the reply, so opened must live until the secret is built. The "v"
    // part comes with a reference of its own and is released separately.
    g_variant_get(opened, "(v&o)", &out, &session);
    // A secret is a struct of session path, algorithm parameters, value and content type. The
    // parameters are empty for "plain", and the password goes in without its terminating zero. The
    // variant is floating, so the call that takes it also disposes of it.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, strlen(password), 1), "text/plain");
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", kLogin, secret), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // Any reply counts as success; a refusal comes back as a D-Bus error and leaves r null.
    if (r) {
      ok = true;
      g_variant_unref(r);
    }
    g_variant_unref(out);
    g_variant_unref(opened);
  }
  g_object_unref(bus);
  return ok;
}

// Unlocks the login collection with the test password through gnome-keyring's own interface (no prompt).
void unlock_login_collection() {
  // A failed ASSERT leaves only this helper. The calling test records the failure and carries on.
  ASSERT_NE(std::getenv("VOCARRA_KEYRING_PASSWORD"), nullptr) << "run under scripts/with-keyring.sh";
  ASSERT_TRUE(unlock_login_collection_quietly());
}

TEST(Keyring, RoundTrip) {
  auto store = platform::make_secret_service_credential_store(20s);
  // A fresh name for each run, so an entry left by an interrupted run cannot answer the first
  // lookup.
  const std::string user = "round-trip-" + platform::uuid_v4();
  auto missing = store->get(kService, user);
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(store->set(kService, user, "first").has_value());
  EXPECT_EQ(store->get(kService, user).value(), std::optional<std::string>("first"));
  auto second = store->set(kService, user, "second \xe2\x9c\x93 with spaces");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(store->get(kService, user).value(), std::optional<std::string>("second \xe2\x9c\x93 with spaces"));
  EXPECT_EQ(store->get("other.service", user).value(), std::nullopt);

  // Exactly one item, labelled "{service} {user}", with our attributes.
  platform::SpawnOptions search;
  // An independent client looks the item up by its attributes, which checks what is really in the
  // keyring and not just what the store says about it.
  search.argv = {"secret-tool", "search", "--all", "service", kService, "user", user};
  search.stdout_mode = platform::Stdio::Pipe;
  search.stderr_mode = platform::Stdio::Pipe;
  auto listed = platform::run(search, 10s);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // Both streams are joined so that the checks do not depend on which one the tool uses for which
  // detail.
  std::string all = listed->stdout_text + listed->stderr_text;
  EXPECT_NE(all.find("label = " + kService + " " + user), std::string::npos) << all;
  EXPECT_NE(all.find("schema = com.kelvaro.talvex.Credential"), std::string::npos) << all;
  // Each item is listed under its object path in square brackets; the second search starts just
  // past the first match and must find nothing.
  EXPECT_EQ(all.find("[/", all.find("[/") + 1), std::string::npos) << "overwrite left a second item: " << all;

  EXPECT_EQ(store->remove(kService, user).value(), true);
  EXPECT_EQ(store->remove(kService, user).value(), false);
  EXPECT_EQ(store->get(kService, user).value(), std::nullopt);
}

TEST(Keyring, RefusesTextThatIsNotUtf8) {
  auto store = platform::make_secret_service_credential_store(20s);
  // The byte 0xff cannot occur in UTF-8. The lookup afterwards shows that the refusal left nothing
  // behind.
  EXPECT_FALSE(store->set(kService, "bad-utf8", "\xff\xfe").has_value());
  EXPECT_EQ(store->get(kService, "bad-utf8").value(), std::nullopt);
}

TEST(Keyring, LockedCollectionIsAnErrorNotNoEntry) {
  auto store = platform::make_secret_service_credential_store(20s);
  const std::string user = "locked-" + platform::uuid_v4();
  // Stored while the collection is still open, so there is a real entry that a wrong "no entry"
  // would hide.
  ASSERT_TRUE(store->set(kService, user, "kept").has_value());
  lock_login_collection();

  // The unlock prompt cannot be shown here (no display), so it is dismissed at once.
  auto dismissed = store->get(kService, user);
  ASSERT_FALSE(dismissed.has_value()) << "a locked entry read as " << (dismissed->has_value() ? "a value" : "no entry");
  EXPECT_EQ(dismissed.error(), "the keyring is locked");
  EXPECT_FALSE(store->remove(kService, user).has_value());
  EXPECT_FALSE(store->set(kService, user, "replaced").has_value());

  // The lock belongs to the daemon and not to this test, so leaving it on would break the tests
  // that follow. Reading "kept" afterwards proves that neither the refused remove nor the refused
  // set changed the entry.
  unlock_login_collection();
  EXPECT_EQ(store->get(kService, user).value(), std::optional<std::string>("kept"));
  EXPECT_EQ(store->remove(kService, user).value(), true);
}

TEST(Opener, RevealAsksTheFileManagerToShowTheItem) {
  // The fake must own the file manager's name before the call, since it is the one that answers.
  FakeService manager("org.freedesktop.FileManager1", /*reply=*/true);
  auto dir = std::filesystem::temp_directory_path() / ("vocarra-reveal-" + platform::uuid_v4());
  std::filesystem::create_directories(dir);
  // The name has a space and a two-byte letter. In the expected address they become %20 and
  // %C3%A9, while the slashes stay as they are.
  auto file = dir / "my recording \xc3\xa9.flac";
  std::ofstream(file) << "x";

  auto shown = platform::reveal_file(file, 5s);
  ASSERT_TRUE(shown.has_value()) << shown.error();
  auto calls = manager.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].member, "ShowItems");
  ASSERT_EQ(calls[0].strings.size(), 1u);
  EXPECT_EQ(calls[0].strings[0], "file://" + dir.string() + "/my%20recording%20%C3%A9.flac");

  auto missing = platform::reveal_file(dir / "gone.flac", 5s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
  // Still one call: the missing file was reported without asking the file manager.
  EXPECT_EQ(manager.calls().size(), 1u);
  std::filesystem::remove_all(dir);
}

// Kept last: gnome-keyring-daemon aborts when a client gives up on a prompt it is still starting, so this
// test brings up a fresh daemon (D-Bus activation) and unlocks it again before it ends.
TEST(Keyring, UnansweredPromptEndsAtTheTimeOut) {
  // The limit is short to keep the test quick, and it reappears in the error text as "1.5 s".
  auto store = platform::make_secret_service_credential_store(1500ms);
  const std::string user = "prompt-" + platform::uuid_v4();
  ASSERT_TRUE(store->set(kService, user, "kept").has_value());
  lock_login_collection();
  {
    // A prompter that never answers.
    FakeService prompter("org.gnome.keyring.SystemPrompter", /*reply=*/false);
    auto start = std::chrono::steady_clock::now();
    auto timed_out = store->get(kService, user);
    ASSERT_FALSE(timed_out.has_value()) << "an unanswered prompt read as an entry or as no entry";
    EXPECT_EQ(timed_out.error(), "the keyring did not answer within 1.5 s");
    // A loose bound on purpose: it catches a wait without end and still tolerates a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  // Back to an unlocked keyring, whichever daemon now serves it.
  bool unlocked = false;
  // Up to 50 attempts with 100 ms between them, which allows about 5 s plus the time of the calls
  // themselves.
  for (int i = 0; i < 50 && !unlocked; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    if (!unlock_login_collection_quietly()) continue;
    // A successful unlock is not enough. The entry must also read as "kept", which shows that the
    // daemon now serving has the stored item; a failure or an empty answer leads to another
    // attempt.
    auto v = store->get(kService, user);
    unlocked = v && *v == std::optional<std::string>("kept");
  }
  EXPECT_TRUE(unlocked);
  EXPECT_EQ(store->remove(kService, user).value(), true);
}

}  // namespace
