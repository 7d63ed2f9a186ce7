/*
 * Runs the program's start-up against temporary folders and looks at what it leaves on disk, in
 * memory and in the log. setup_app finds its folders and credential store through environment
 * variables, so these and the files of an earlier run must be in place before it is called. The
 * vault is shared by the whole process and is reset around each test that uses it. The last group
 * calls the clean-up of old speaker data directly, with a vault prepared by hand.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>

#include "app/app.hpp"
#include "store/history.hpp"
#include "startup/lib.hpp"
#include "platform/log.hpp"
#include "runtime/task.hpp"
#include "app/state.hpp"
#include "dictation/parts.hpp"
#include "platform/credentials.hpp"
#include "platform/paths.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"
#include "store/transcripts.hpp"
#include "store/vault.hpp"

namespace {

// Creates missing parent folders and replaces an existing file. It writes plain bytes past the
// vault, which is how the tests produce records that are not yet encrypted.
void spit(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

TEST(HexEncode, LowerCaseTwoDigitsPerByte) {
  // The low values show the padding: 0x0F must give "0f" and not "f", so the text is twice as long
  // as the input.
  const std::array<std::uint8_t, 3> bytes = {0x00, 0xAB, 0x0F};
  EXPECT_EQ(hex_encode(bytes), "00ab0f");
  EXPECT_EQ(hex_encode(std::span<const std::uint8_t>{}), "");
}

TEST(SidecarPath, OnlyAnExistingRegularFileBesideTheExecutable) {
  // The lookup starts from the folder of the running program, so the test has to place its files
  // beside its own executable and remove them again.
  auto exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  const std::string folder_name = "vocarra-sidecar-folder-test";
  const std::string file_name = "vocarra-sidecar-file-test";
  std::filesystem::create_directories(exe_dir / folder_name);
  spit(exe_dir / file_name, "#!/bin/sh\n");
  EXPECT_FALSE(sidecar_path(folder_name).has_value());
  EXPECT_FALSE(sidecar_path("vocarra-sidecar-missing").has_value());
  ASSERT_TRUE(sidecar_path(file_name).has_value());
  EXPECT_EQ(*sidecar_path(file_name), exe_dir / file_name);
  std::filesystem::remove_all(exe_dir / folder_name);
  std::filesystem::remove(exe_dir / file_name);
}

// Start-up leaves tasks running that hold the app handle (session restore), so each test's handle stays
// alive, reachable, for the rest of the process.
FakeApp& long_lived_app() {
  static auto* apps = new std::vector<FakeApp*>();
  apps->push_back(new FakeApp);
  return *apps->back();
}

class LibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault::reset_for_tests();
    setenv("XDG_DATA_HOME", xdg_.path().c_str(), 1);
    setenv("HOME", home_.path().c_str(), 1);
    // Keeps the tests away from the credential store of the person running them.
    setenv("VOCARRA_TEST_CREDENTIALS", "memory", 1);
  }
  void TearDown() override {
    // Start-up leaves tasks running (session restore); they hold the app handle.
    rt::wait_idle(std::chrono::seconds(10));
    vault::reset_for_tests();
  }
  std::filesystem::path data() const { return xdg_.path() / "com.kelvaro.talvex"; }

  TempDir xdg_;
  TempDir home_;
};

TEST_F(LibTest, SetupRegistersStateSweepsLeftoversAndHonoursMinimized) {
  // One leftover of each kind an interrupted run can leave: a half-written record, the process id
  // of a server, a download folder and an unfinished recording.
  spit(data() / "history.json.tmp", "partial");
  spit(data() / "whisper-server.pid", "12345");
  spit(data() / "youtube_tmp" / "job" / "a.m4a", "x");
  spit(data() / "audio" / "abc.writing.flac", "x");
  FakeApp& app = long_lived_app();
  // The unknown option must be ignored, and the repeated one must hide the window once, not twice.
  app.args_ = {"talvex", "--other", "--minimized", "--minimized"};
  diag::Capture log;
  auto r = lib::setup_app(app);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(app.state());
  EXPECT_EQ(app.hidden, 1);
  EXPECT_FALSE(std::filesystem::exists(data() / "history.json.tmp"));
  EXPECT_FALSE(std::filesystem::exists(data() / "whisper-server.pid"));
  EXPECT_FALSE(std::filesystem::exists(data() / "youtube_tmp"));
  app.state()->history->wait_loaded();  // the history and its folder's sweep are read in the background
  EXPECT_FALSE(std::filesystem::exists(data() / "audio" / "abc.writing.flac"));
  EXPECT_TRUE(std::holds_alternative<StorageEncrypted>(vault::storage_status()));
  // Checking until the restore task (already running) finds no stored session.
  auto status = app.state()->auth.state.status();
  EXPECT_TRUE(std::holds_alternative<AuthChecking>(status) || std::holds_alternative<AuthSignedOut>(status));
  const auto& roots = app.state()->audio_roots;
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0], data() / "audio");
  EXPECT_EQ(roots[2], data() / "uploaded_audio");

  // The exit path writes the history once more, through the vault.
  auto entry = history::new_entry("hello", 1200);
  // Changes the history after start-up, so that the exit event has something new to write. The
  // file must then be in the vault's format.
  app.state()->history->insert_front(entry);
  lib::on_run_event(app, lib::RunEvent::exit);
  EXPECT_TRUE(vault::is_vault_file(data() / "history.json"));
  EXPECT_EQ(app.state()->history->entries().size(), 1u);
}

TEST_F(LibTest, PlainRecordsAreEncryptedAtStart) {
  spit(data() / "history.json", "[]");
  FakeApp& app = long_lived_app();
  diag::Capture log;
  ASSERT_TRUE(lib::setup_app(app));
  EXPECT_TRUE(vault::is_vault_file(data() / "history.json"));
  // The count covers just the history file, the only plain record here.
  EXPECT_TRUE(log.contains("[vault] encrypted 1 record file(s), 0 failed"));
}

// An older settings.json holds the Groq key: start-up moves it to the credential store, and the engine
// choice that follows sees it either way.
TEST_F(LibTest, AGroqKeyInAnOlderSettingsFileMovesToTheCredentialStore) {
  const std::string key = "gsk_" + std::string(30, 'q');
  const std::string older = R"({"model_path":"/m.bin","language":"de","threads":4,"cloud_provider":"groq",)"
                            R"("cloud_api_key":")" + key + R"("})";
  spit(data() / "settings.json", older);
  FakeApp& app = long_lived_app();
  diag::Capture log;
  ASSERT_TRUE(lib::setup_app(app));
  auto state = app.state();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->groq_key_store_pending.load());
  EXPECT_EQ(state->settings_copy().cloud_api_key, std::optional<std::string>(key));
  EXPECT_EQ(state->settings_copy().language, "de");
  // The cast succeeds only for the store kept in memory, so it also confirms that the environment
  // variable was followed before peek looks inside.
  auto store = std::dynamic_pointer_cast<platform::MemoryCredentialStore>(platform::default_credential_store());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->peek(platform::kAppIdentifier, "groq-api-key"), std::optional<std::string>(key));
  const std::string rewritten = test_files::slurp(data() / "settings.json");
  // The key must be gone from the file while the other settings survive the rewrite. Memory still
  // holds it, as checked above, so the engine works without another start.
  EXPECT_EQ(rewritten.find(key), std::string::npos);
  EXPECT_NE(rewritten.find("\"language\": \"de\""), std::string::npos);
  auto engine = state::cloud_engine(*state);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->api_key, key);
  // No line written during start-up may contain the key.
  for (const auto& l : log.lines()) EXPECT_EQ(l.find(key), std::string::npos);
  lib::on_run_event(app, lib::RunEvent::exit);
}

TEST_F(LibTest, AGroqKeyThatCannotBeStoredStaysInMemoryAndInTheSettingsFile) {
  const std::string key = "gsk_" + std::string(30, 'r');
  const std::string older = R"({"model_path":"/m.bin","language":"de","threads":4,"cloud_provider":"groq",)"
                            R"("cloud_api_key":")" + key + R"("})";
  spit(data() / "settings.json", older);
  spit(xdg_.path() / "broken-store.json", "not a store");  // every call of this store fails
  // Replaces the choice made in SetUp and must come before setup_app, which opens the store.
  setenv("VOCARRA_TEST_CREDENTIALS", ("file:" + (xdg_.path() / "broken-store.json").string()).c_str(), 1);
  FakeApp& app = long_lived_app();
  diag::Capture log;
  ASSERT_TRUE(lib::setup_app(app));
  auto state = app.state();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->groq_key_store_pending.load());
  EXPECT_EQ(state->settings_copy().cloud_api_key, std::optional<std::string>(key));
  // The file is compared as a whole: as long as the store has not taken the key, this is its only
  // lasting copy, so it must not be rewritten. The pending flag records that the move is still to
  // be done.
  EXPECT_EQ(test_files::slurp(data() / "settings.json"), older);
  EXPECT_TRUE(log.contains("[api-key] keychain write failed: "));
  auto engine = state::cloud_engine(*state);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->api_key, key);
  lib::on_run_event(app, lib::RunEvent::exit);
}

class SpeakersCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installs a cipher with a fixed key and records the matching status, which stands in for the
    // start-up that would fetch a key. The two leftovers created here, a file among the data and a
    // folder among the models, are what each test then looks for.
    vault::reset_for_tests();
    std::array<std::uint8_t, 32> key{};
    key[0] = 7;
    vault::install(std::make_shared<vault::Cipher>(key));
    vault::record_status(StorageEncrypted{});
    spit(data_.path() / "voices.json", "{}");
    std::filesystem::create_directories(models_.path() / "speakers" / "x");
  }
  void TearDown() override { vault::reset_for_tests(); }
  TempDir data_;
  TempDir models_;
};

// There is no transcripts folder in this test. That counts as having no records, not as a failure,
// so both leftovers go and nothing is logged.
TEST_F(SpeakersCleanup, NothingToCleanLeavesNoTraceAndNoMessage) {
  diag::Capture log;
  lib::cleanup_speakers_leftovers(data_.path(), models_.path());
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "voices.json"));
  EXPECT_FALSE(std::filesystem::exists(models_.path() / "speakers"));
  EXPECT_TRUE(log.lines().empty());
}

// The leftovers double as the mark that the clean-up is still due. They may go only once the
// records have been dealt with, since removing them after a failure would leave nothing to trigger
// another attempt.
TEST_F(SpeakersCleanup, AFailingRecordKeepsTheLeftoversForTheNextStart) {
  spit(data_.path() / "transcripts" / "bad.json", R"({"from_dictation":true,"id":"NOT-A-UUID"})");
  diag::Capture log;
  lib::cleanup_speakers_leftovers(data_.path(), models_.path());
  EXPECT_TRUE(log.contains("[speakers] leftover cleanup failed, retrying next launch: Invalid transcript id"));
  EXPECT_TRUE(std::filesystem::exists(data_.path() / "voices.json"));
  EXPECT_TRUE(std::filesystem::exists(models_.path() / "speakers"));
}

// The flag from_dictation separates the two records: the one that has it is deleted together with
// the audio file it points to, and the other is kept without its speakers field.
TEST_F(SpeakersCleanup, DictationRecordsGoAndSpeakerMarksAreDropped) {
  const std::string dictation_id = "11111111-2222-4333-8444-555555555555";
  const std::string kept_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  spit(data_.path() / "uploaded_audio" / (dictation_id + ".wav"), "RIFF");
  const std::string audio = (data_.path() / "uploaded_audio" / (dictation_id + ".wav")).string();
  spit(data_.path() / "transcripts" / (dictation_id + ".json"),
       R"({"from_dictation":true,"id":")" + dictation_id + R"(","filename":"a","language":"en","duration_ms":1,)"
       R"("created_at":"2026-01-01T00:00:00+00:00","engine":"local","segments":[],"audio_path":")" + audio + "\"}");
  spit(data_.path() / "transcripts" / (kept_id + ".json"),
       R"({"id":")" + kept_id + R"(","filename":"b","language":"en","duration_ms":2,)"
       R"("created_at":"2026-01-01T00:00:00+00:00","engine":"local","segments":[],"speakers":[{"n":1}]})");
  diag::Capture log;
  lib::cleanup_speakers_leftovers(data_.path(), models_.path());
  // The text after the check is evaluated only when the check fails, so front is not called on an
  // empty list.
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "transcripts" / (dictation_id + ".json")));
  EXPECT_FALSE(std::filesystem::exists(audio));
  // Read through the vault because the rewritten record is encrypted. It was stored as plain text
  // above, so the check of its format further down shows that it was saved anew.
  auto kept = vault::read_text(data_.path() / "transcripts" / (kept_id + ".json"));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->find("speakers"), std::string::npos);
  EXPECT_TRUE(vault::is_vault_file(data_.path() / "transcripts" / (kept_id + ".json")));
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "voices.json"));
}

TEST_F(SpeakersCleanup, LockedVaultSkipsEverything) {
  // Takes away the cipher installed by SetUp. Records cannot be read while the vault is locked, so
  // the clean-up must leave everything in place, and it does so without a message.
  vault::reset_for_tests();
  vault::record_status(StorageLocked{"keychain read failed: locked"});
  diag::Capture log;
  lib::cleanup_speakers_leftovers(data_.path(), models_.path());
  EXPECT_TRUE(std::filesystem::exists(data_.path() / "voices.json"));
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
