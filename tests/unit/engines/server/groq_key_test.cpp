#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "engine_fixture.hpp"
#include "engines/groq_key.hpp"
#include "ipc/mod.hpp"
#include "platform/credentials.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "app/state_settings.hpp"
#include "engines/whisper.hpp"

using platform::MemoryCredentialStore;
using Op = MemoryCredentialStore::Op;

namespace {

// The direct calls are handed this name, but update_settings picks its own, so the end-to-end
// tests pass only while the two agree.
constexpr std::string_view kService = "com.kelvaro.talvex";
// 4 + 20 characters make 24, the shortest length accepted, so this key also sits on the lower
// bound.
const std::string kKey = "gsk_" + std::string(20, 'A');  // 24 bytes

// A memory credential store installed as the process default for the test.
class KeyStoreTest : public ::testing::Test {
 protected:
  // Installs an empty store with no recorded calls. ApplyUpdateTable calls this again for each row
  // to start clean.
  void SetUp() override {
    store_ = platform::make_memory_credential_store();
    platform::set_default_credential_store(store_);
  }
  // Leaves the process without a default store, so later tests cannot see this one's key.
  void TearDown() override { platform::set_default_credential_store(nullptr); }
  std::optional<std::string> stored() const { return store_->peek(kService, "groq-api-key"); }

  std::shared_ptr<MemoryCredentialStore> store_;
  TempDir dir_;
};

TEST(GroqKeyForm, LengthPrefixAndCharacters) {
  // After trimming, a key needs 24 to 200 bytes, a lower-case gsk_ prefix, and ASCII letters,
  // digits or underscores after it. The rows with a bad character in the middle are 26 bytes long,
  // so their length cannot be what refuses them. A newline is trimmed at the ends but refused
  // inside.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"gsk_" + std::string(19, 'a'), false},  // 23 bytes
      {"gsk_" + std::string(20, 'a'), true},   // 24
      {"gsk_" + std::string(196, 'Z'), true},  // 200
      {"gsk_" + std::string(197, '9'), false}, // 201
      {"gsk_abcDEF0123456789_xyz_", true},
      {"  \n gsk_" + std::string(20, 'a') + " \r\n", true},
      {"gsk_abcdefghij-klmnopqrstu", false},
      {"gsk_abcdefghij klmnopqrstu", false},
      {"gsk_abcdefghij\xC3\xA9klmnopqrst", false},  // a non-ASCII letter
      {"gsk_abcdefghij\x01klmnopqrstu", false},
      {"gsk_abcdefghij\nklmnopqrstu", false},
      {"GSK_" + std::string(20, 'a'), false},
      {"xai_" + std::string(20, 'a'), false},
      {"gsk-" + std::string(20, 'a'), false},
      {"", false},
  };
  for (const auto& [key, ok] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(groq_key::has_key_form(key), ok);
  }
}

// ---- start-up move ----

TEST_F(KeyStoreTest, KeyInSettingsMovesToTheStoreAndOutOfSettingsJson) {
  Settings s;
  s.model_path = "/m.bin";
  // The key in memory differs from the "x" in the file, so what ends up in the store shows which
  // of the two was moved.
  s.cloud_api_key = " " + kKey + " ";
  spit(dir_ / "settings.json", R"({"model_path":"/m.bin","language":"en","threads":8,"cloud_api_key":"x"})");
  // The result tells whether the key still waits to be stored; false means that nothing is
  // pending.
  EXPECT_FALSE(groq_key::migrate_from_settings(s, dir_.path(), kService));
  EXPECT_EQ(stored(), " " + kKey + " ");  // stored as found
  EXPECT_EQ(s.cloud_api_key, " " + kKey + " ");
  // The file is rewritten without the key, and the other settings survive.
  const std::string written = slurp(dir_ / "settings.json");
  EXPECT_EQ(written.find("cloud_api_key"), std::string::npos);
  EXPECT_NE(written.find("/m.bin"), std::string::npos);
}

TEST_F(KeyStoreTest, KeyThatCannotBeStoredStaysInMemoryAndInSettingsJson) {
  const std::string original = R"({"model_path":"/m.bin","language":"en","threads":8,"cloud_api_key":"k"})";
  spit(dir_ / "settings.json", original);
  // Makes each Set on the memory store fail with this text, which should turn up in the log line.
  store_->fail_with(Op::Set, "locked");
  Settings s;
  s.cloud_api_key = kKey;
  diag::Capture cap;
  // True marks the key as pending, so that a later settings update can try the store again.
  EXPECT_TRUE(groq_key::migrate_from_settings(s, dir_.path(), kService));
  EXPECT_TRUE(cap.contains("[api-key] keychain write failed: locked"));
  EXPECT_EQ(s.cloud_api_key, kKey);
  // The file must stay byte for byte the same. It is the only lasting copy of the key while the
  // store refuses it.
  EXPECT_EQ(slurp(dir_ / "settings.json"), original);
  // The failure is logged, but no line may contain the key.
  for (const auto& l : cap.lines()) EXPECT_EQ(l.find(kKey), std::string::npos);
}

TEST_F(KeyStoreTest, WithoutAnyStoreTheKeyIsPending) {
  // Takes away the store that SetUp installed. Having no store must end like a failed write, with
  // the key kept in memory and pending.
  platform::set_default_credential_store(nullptr);
  Settings s;
  s.cloud_api_key = kKey;
  diag::Capture cap;
  EXPECT_TRUE(groq_key::migrate_from_settings(s, dir_.path(), kService));
  EXPECT_TRUE(cap.contains("[api-key] keychain unavailable: "));
  EXPECT_EQ(s.cloud_api_key, kKey);
}

TEST_F(KeyStoreTest, SettingsRewriteFailureIsLoggedAndTheKeyIsNotPending) {
  // A folder with something in it cannot be replaced by a file, so the rewrite fails even for a
  // user with full rights.
  std::filesystem::create_directories(dir_ / "settings.json" / "in-the-way");
  Settings s;
  s.cloud_api_key = kKey;
  diag::Capture cap;
  // The key reached the store before the rewrite failed, so there is nothing left to retry and the
  // result is false.
  EXPECT_FALSE(groq_key::migrate_from_settings(s, dir_.path(), kService));
  EXPECT_TRUE(cap.contains("[api-key] moved to keychain, but settings rewrite failed: "));
  EXPECT_EQ(stored(), kKey);
  EXPECT_EQ(s.cloud_api_key, kKey);
}

TEST_F(KeyStoreTest, BlankOrNoKeyInSettingsReadsTheStore) {
  for (std::optional<std::string> in : {std::optional<std::string>("   "), std::optional<std::string>()}) {
    SCOPED_TRACE(in ? "blank" : "absent");
    // Plants the key directly. This does not count as a Set call, so the 0 expected below covers
    // just what the migration does.
    store_->put(kService, "groq-api-key", kKey);
    std::filesystem::remove(dir_ / "settings.json");
    Settings s;
    // A key of spaces is treated like a missing one: the stored key takes its place in memory.
    s.cloud_api_key = in;
    EXPECT_FALSE(groq_key::migrate_from_settings(s, dir_.path(), kService));
    EXPECT_EQ(s.cloud_api_key, kKey);
    EXPECT_EQ(store_->calls(Op::Set), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "settings.json"));  // not rewritten
  }
}

TEST_F(KeyStoreTest, NothingStoredOrAnUnreadableStoreLeavesNoKey) {
  Settings s;
  diag::Capture cap;
  EXPECT_FALSE(groq_key::migrate_from_settings(s, dir_.path(), kService));
  EXPECT_FALSE(s.cloud_api_key);
  // An empty store is the normal first run and is not logged, unlike the read failure that
  // follows.
  EXPECT_TRUE(cap.lines().empty());

  store_->fail_with(Op::Get, "prompt dismissed");
  // A failed read is not pending either, because there is no key in memory that could be written
  // later.
  EXPECT_FALSE(groq_key::migrate_from_settings(s, dir_.path(), kService));
  EXPECT_FALSE(s.cloud_api_key);
  EXPECT_TRUE(cap.contains("[api-key] keychain read failed: prompt dismissed"));
}

// ---- key changes from update_settings ----

TEST_F(KeyStoreTest, ApplyUpdateTable) {
  using Opt = std::optional<std::string>;
  // One call to apply_update: sent is the key in the update, held the one in memory. The result is
  // the key to hold from now on, or an error.
  struct Case {
    const char* name;
    Opt sent, held;
    bool pending;
    std::optional<Op> failing;
    Opt before;                       // stored before
    std::expected<Opt, std::string> result;
    Opt after;                        // stored after
    std::size_t store_calls;          // set + remove
  };
  const std::string other = "gsk_" + std::string(20, 'b');
  // An absent key keeps the held one and writes it only if pending. A blank key removes the stored
  // one, with one Remove call even when nothing is stored. Other text is trimmed and written. In
  // the first row the store holds a different key than memory and still stays untouched, with 0
  // calls.
  const std::vector<Case> cases = {
      {"nothing sent, nothing pending", Opt(), kKey, false, {}, other, Opt(kKey), other, 0},
      {"nothing sent, pending but no key", Opt(), Opt(), true, {}, Opt(), Opt(), Opt(), 0},
      {"nothing sent, pending key written", Opt(), kKey, true, {}, Opt(), Opt(kKey), kKey, 1},
      {"nothing sent, pending key fails", Opt(), kKey, true, Op::Set, Opt(),
       std::unexpected("keychain write failed: nope"), Opt(), 1},
      {"new key trimmed", " \t" + other + "\n", kKey, false, {}, kKey, Opt(other), other, 1},
      {"new key fails", other, kKey, true, Op::Set, kKey, std::unexpected("keychain write failed: nope"), kKey, 1},
      {"blank removes", Opt("   "), kKey, false, {}, kKey, Opt(), Opt(), 1},
      {"empty with nothing stored", Opt(""), Opt(), false, {}, Opt(), Opt(), Opt(), 1},
      {"remove fails", Opt(""), kKey, false, Op::Remove, kKey, std::unexpected("keychain delete failed: nope"),
       kKey, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.before) store_->put(kService, "groq-api-key", *c.before);
    if (c.failing) store_->fail_with(*c.failing, "nope");
    auto r = groq_key::apply_update(c.sent, c.held, c.pending, kService);
    EXPECT_EQ(r, c.result);
    // Lifts the planted failure before looking at the store. The call counts survive this, and a
    // refused attempt counts too, which is why the failing rows expect 1.
    store_->clear_failures();
    EXPECT_EQ(stored(), c.after);
    EXPECT_EQ(store_->calls(Op::Set) + store_->calls(Op::Remove), c.store_calls);
  }
  // Without a store, a new key is an error instead of being kept in memory alone.
  platform::set_default_credential_store(nullptr);
  auto r = groq_key::apply_update(kKey, std::nullopt, false, kService);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "keychain unavailable: no credential store");
}

// ---- the update_settings hooks, end to end with the stand-in server ----

class EngineSwitchTest : public EngineTest {
 protected:
  // The base comes first because it creates the state. Hooks are cleared before installing, so
  // none from an earlier test remain beside the engine's own.
  void SetUp() override {
    EngineTest::SetUp();
    store_ = platform::make_memory_credential_store();
    platform::set_default_credential_store(store_);
    state::set_settings_hooks({});
    state::install_engine_hooks();
  }
  // Undoes SetUp in reverse, with the hooks and the store gone before the base stops the server.
  void TearDown() override {
    state::set_settings_hooks({});
    platform::set_default_credential_store(nullptr);
    EngineTest::TearDown();
  }
  std::shared_ptr<MemoryCredentialStore> store_;
};

TEST_F(EngineSwitchTest, KeyUpdatesGoToTheStoreAndSwitchTheEngine) {
  ASSERT_TRUE(whisper::start_server(app_, *state_));
  ASSERT_TRUE(eventually([&] { return is_ready(); }));
  // Remembered now, because the state drops its child on the switch and the pid would be out of
  // reach.
  const pid_t local = child_pid();
  // Set by hand so that the successful write below can be seen to clear it.
  state_->groq_key_store_pending = true;

  Settings s = state_->settings_copy();
  s.cloud_provider = "groq";
  // The padding must be gone both in the store and in memory, as one trimmed value goes to both.
  s.cloud_api_key = "  " + kKey + "  ";
  diag::Capture cap;
  auto r = state::update_settings(app_, *state_, s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->has_cloud_api_key);
  EXPECT_EQ(store_->peek(kService, "groq-api-key"), kKey);
  EXPECT_EQ(state_->settings_copy().cloud_api_key, kKey);
  EXPECT_FALSE(state_->groq_key_store_pending);
  EXPECT_EQ(slurp(data_ / "settings.json").find("cloud_api_key"), std::string::npos);
  EXPECT_TRUE(cap.contains("[server] cloud activated \u2014 stopped local whisper-server"));
  // Both matter: the state has let go of the child, and the process itself has ended.
  EXPECT_FALSE(child());
  EXPECT_FALSE(process_alive(local));

  // Nothing sent and nothing pending: the store is not touched.
  const auto sets = store_->calls(Op::Set);
  // An absent key means "leave it as it is", which differs from the blank key sent later.
  // auto_copy changes so that the update still has something to save.
  s.cloud_api_key.reset();
  s.auto_copy = false;
  ASSERT_TRUE(state::update_settings(app_, *state_, s));
  EXPECT_EQ(store_->calls(Op::Set), sets);
  EXPECT_EQ(store_->calls(Op::Remove), 0u);

  // A blank key drops the cloud: the local server comes back.
  s.cloud_api_key = " ";
  r = state::update_settings(app_, *state_, s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->has_cloud_api_key);
  // A start failure would be reported here while the update itself still succeeds.
  EXPECT_FALSE(r->engine_start_error);
  EXPECT_FALSE(store_->peek(kService, "groq-api-key"));
  EXPECT_TRUE(cap.contains("[server] cloud deactivated \u2014 spawned local whisper-server"));
  EXPECT_TRUE(child());
  EXPECT_TRUE(eventually([&] { return is_ready(); }));
}

TEST_F(EngineSwitchTest, FailingKeyStoreChangesNothing) {
  store_->fail_with(Op::Set, "locked");
  Settings s = state_->settings_copy();
  s.cloud_provider = "groq";
  s.cloud_api_key = kKey;
  auto r = state::update_settings(app_, *state_, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Couldn't update your Groq key: keychain write failed: locked");
  // The store refused the key, so the other changes of the same update are not applied either and
  // the provider keeps its default.
  EXPECT_EQ(state_->settings_copy().cloud_provider, "none");
}

TEST_F(EngineSwitchTest, AFailedSaveLeavesTheStoredKeyAndThePendingFlagAsTheyWere) {
  using Opt = std::optional<std::string>;
  const std::string other = "gsk_" + std::string(20, 'b');
  struct Case {
    const char* name;
    Opt sent, held;
    bool pending;
    Opt stored;  // before and, the save having failed, after
  };
  // The rows cover the cases that differ when undone: a replaced key must come back, a first key
  // must disappear again, a removed key must return, and a pending key must stay pending and
  // unstored.
  const std::vector<Case> cases = {
      {"new key over a stored one", other, kKey, false, kKey},
      {"new key over none", other, Opt(), false, Opt()},
      {"blank key", Opt(" "), kKey, false, kKey},
      {"pending key written again", Opt(), kKey, true, Opt()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the blocking folder of the previous row. remove_all is needed because it is not
    // empty.
    std::filesystem::remove_all(data_ / "settings.json");
    store_ = platform::make_memory_credential_store();
    platform::set_default_credential_store(store_);
    if (c.stored) store_->put(kService, "groq-api-key", *c.stored);
    {
      // Sets the held key directly, under the lock, so that no hook runs and the store stays as
      // planted.
      std::unique_lock lock(state_->settings_m);
      state_->settings.cloud_api_key = c.held;
    }
    state_->groq_key_store_pending = c.pending;
    std::filesystem::create_directories(data_ / "settings.json" / "in-the-way");  // the save cannot replace it

    Settings s = state_->settings_copy();
    // Changed along with the key as a marker; the fixture's "de" must still be in effect after the
    // failure.
    s.language = "fr";
    s.cloud_api_key = c.sent;
    auto r = state::update_settings(app_, *state_, s);
    ASSERT_FALSE(r);
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // system's reason open.
    EXPECT_EQ(r.error().rfind("settings write failed: ", 0), 0u) << r.error();
    EXPECT_EQ(store_->peek(kService, "groq-api-key"), c.stored);
    EXPECT_EQ(state_->groq_key_store_pending.load(), c.pending);
    EXPECT_EQ(state_->settings_copy().cloud_api_key, c.held);
    EXPECT_EQ(state_->settings_copy().language, "de");  // the settings in effect stay as they were
  }
  std::filesystem::remove_all(data_ / "settings.json");
}

TEST_F(EngineSwitchTest, SwitchBackToLocalReportsAStartThatFails) {
  // Written straight into the state, without update_settings, so the cloud counts as active with
  // no local server started or stopped.
  state_->settings.cloud_provider = "groq";
  state_->settings.cloud_api_key = kKey;
  // With no sidecar here and no installed paths from the fixture, the start finds no program to
  // run.
  configure([](whisper::ServerConfig& c) { c.sidecar = [] { return std::optional<std::filesystem::path>(); }; });
  Settings s = state_->settings_copy();
  s.cloud_provider = "none";
  auto r = state::update_settings(app_, *state_, s);
  // The settings change itself succeeds. The failed start is reported in a field of the reply, so
  // the choice of engine is not lost.
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->engine_start_error);
  EXPECT_NE(r->engine_start_error->find("whisper-server is missing from this build"), std::string::npos);
}

// ---- verify_groq_key against a stand-in cloud ----

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/openai/v1/models", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Handlers run on the server's threads while the test reads auth_ from its own.
        std::lock_guard lock(m_);
        auth_.push_back(req.get_header_value("Authorization"));
      }
      if (slow_) std::this_thread::sleep_for(1500ms);
      res.status = status_;
      res.set_content(R"({"object":"list","data":[]})", "application/json");
    });
    // Binding before the thread starts makes the port known here and lets the system choose a free
    // one.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(5ms);
    config_.api_base = "http://127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    // stop makes listen_after_bind return. Without it the join would wait forever, and without the
    // join the std::thread destructor would end the program.
    server_.stop();
    thread_.join();
  }
  std::vector<std::string> auth() {
    std::lock_guard lock(m_);
    return auth_;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Atomic because the test changes it while the server's threads read it.
  std::atomic<int> status_{200};
  std::atomic<bool> slow_{false};
  std::mutex m_;
  std::vector<std::string> auth_;
  groq_key::VerifyConfig config_;
};

TEST_F(VerifyTest, AnswersByStatus) {
  const std::string refused = "Groq didn't accept this key. Copy it again from the Groq console.";
  // Any 2xx status accepts the key. 429 does as well, since it complains about the number of
  // requests and not about the key. 401 and 403 blame the key, and other codes are named in the
  // message.
  const std::vector<std::pair<int, std::optional<std::string>>> cases = {
      {200, std::nullopt},
      {204, std::nullopt},
      {299, std::nullopt},
      {429, std::nullopt},
      {401, refused},
      {403, refused},
      {404, "Groq answered with error 404. Try again in a moment."},
      {500, "Groq answered with error 500. Try again in a moment."},
  };
  for (const auto& [status, error] : cases) {
    SCOPED_TRACE(status);
    status_ = status;
    auto r = groq_key::verify_key(" " + kKey + "\n", config_);
    if (error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
  // Each request must carry the key without the space and newline added above.
  for (const auto& a : auth()) EXPECT_EQ(a, "Bearer " + kKey);  // trimmed
}

TEST_F(VerifyTest, KeyOfTheWrongFormIsRefusedBeforeAnyRequest) {
  // The last key contains a line break that would begin a second header if it were sent, so the
  // form has to be checked before the request is built.
  for (std::string bad : std::vector<std::string>{"sk-" + std::string(30, 'a'), "gsk_short",
                                                  "gsk_abc\r\nX-Evil: 1" + std::string(20, 'a')}) {
    auto r = groq_key::verify_key(bad, config_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "That doesn't look like a Groq key. Groq keys start with gsk_.");
  }
  EXPECT_TRUE(auth().empty());
}

TEST_F(VerifyTest, UnreachableOrSlowCloud) {
  const std::string unreachable = "Couldn't reach Groq. Check your connection and try again.";
  slow_ = true;
  // Well below the 1500 ms the handler sleeps, so the client gives up first.
  config_.total_timeout = 300ms;
  auto slow = groq_key::verify_key(kKey, config_);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), unreachable);
  slow_ = false;

  // A fresh configuration, so the short time limit above plays no part: here the connection itself
  // is refused. Both failures get the same wording.
  groq_key::VerifyConfig closed;
  closed.api_base = "http://127.0.0.1:1";  // nothing listens there
  auto refused = groq_key::verify_key(kKey, closed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), unreachable);
}

TEST_F(VerifyTest, GoesWhereTheCloudClientGoes) {
  if (!std::getenv("VOCARRA_TEST_GROQ_URL")) {
    // A test build without a stand-in aims the cloud at a closed local port.
    EXPECT_EQ(groq_key::api_base_url(), "http://127.0.0.1:1");
  }
  // The cloud configuration is shared by the process, so it is saved here and put back right after
  // the call.
  const auto saved = whisper::cloud_config();
  auto moved = saved;
  moved.base_url = config_.api_base;
  whisper::set_cloud_config(moved);
  // Called without a configuration, so the address has to come from the cloud client's settings.
  auto r = groq_key::verify_key(kKey);
  whisper::set_cloud_config(saved);
  EXPECT_TRUE(r) << r.error();
  // Proves that the request arrived at the moved address; a successful result alone would not show
  // where it went.
  EXPECT_EQ(auth().size(), 1u);
}

// ---- clipboard and key page ----

TEST(GroqKeyClipboard, OnlyAKeyShapedTextIsHandedOut) {
  // Having no reader, having no text and a reader that throws all give no key, so the exception
  // must be caught inside key_from_clipboard. A key among white space is handed out trimmed.
  const std::vector<std::pair<std::function<std::optional<std::string>()>, std::optional<std::string>>> cases = {
      {nullptr, std::nullopt},
      {[] { return std::optional<std::string>(); }, std::nullopt},  // an image, or no text
      {[] { return std::optional<std::string>(""); }, std::nullopt},
      {[] { return std::optional<std::string>("\n  " + kKey + " \n"); }, kKey},
      {[] { return std::optional<std::string>("hello world"); }, std::nullopt},
      {[]() -> std::optional<std::string> { throw std::runtime_error("no display"); }, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    groq_key::set_clipboard_reader(cases[i].first);
    EXPECT_EQ(groq_key::key_from_clipboard(), cases[i].second);
  }
  groq_key::set_clipboard_reader({});
}

TEST(GroqKeyPage, OpensTheKeyConsoleAndWordsAFailure) {
  std::string opened;
  // The opener is passed in, so the address can be checked without starting a browser.
  auto ok = groq_key::open_keys_page([&](std::string_view url) -> std::expected<void, std::string> {
    opened = url;
    return {};
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(opened, "https://console.groq.com/keys");
  auto failed = groq_key::open_keys_page(
      [](std::string_view) -> std::expected<void, std::string> { return std::unexpected(std::string("no browser")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Couldn't open your browser: no browser");
}

TEST(GroqKeyCommands, ClipboardAndVerifyThroughTheTable) {
  ipc::CommandTable t;
  ipc::register_engine_commands(t);
  FakeApp app;
  auto state = AppState::create(nullptr, nullptr, Settings{}, std::filesystem::temp_directory_path());
  app.manage(state);
  // Sends one command through the table and waits for its reply. The promise is shared because
  // std::function needs a copyable callable and a promise can only be moved; sharing also keeps it
  // alive if the reply comes later from another thread.
  auto run = [&](const std::string& cmd, nlohmann::json args) {
    auto p = std::make_shared<std::promise<ipc::Reply>>();
    auto f = p->get_future();
    EXPECT_TRUE(ipc::invoke_handler(t, app, ipc::Request{cmd, std::move(args), [p](ipc::Reply r) { p->set_value(r); }}));
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    return f.get();
  };
  groq_key::set_clipboard_reader({});
  // No key on the clipboard is a null reply, not an error.
  EXPECT_EQ(run("groq_key_from_clipboard", nullptr), ipc::Reply::null());
  groq_key::set_clipboard_reader([] { return std::optional<std::string>(kKey); });
  EXPECT_EQ(run("groq_key_from_clipboard", nullptr), ipc::Reply::json("\"" + kKey + "\""));
  groq_key::set_clipboard_reader({});
  // A key of the wrong form is refused before any request, so this path needs no server.
  EXPECT_EQ(run("verify_groq_key", {{"key", "nope"}}),
            ipc::Reply::error("That doesn't look like a Groq key. Groq keys start with gsk_."));
  EXPECT_EQ(run("verify_groq_key", nullptr).kind, ipc::Reply::Kind::error);  // missing argument
  // Lets background tasks finish while the state and app they may use still exist.
  EXPECT_TRUE(rt::wait_idle(5s));
}

}  // namespace
