/*
 * Checks how settings are loaded, saved and updated, working on real files in two temporary
 * folders: one takes the place of HOME and holds a single installed model, the other receives
 * settings.json. Tests of an update build an AppState from known settings, send a changed copy
 * through update_settings, then compare the answer with the state's own copy and, in some, with
 * the file on disk. The server and the key store are reached through process-wide hooks, which a
 * test must fill before the update that needs them. HOME is process-wide too, so the fixture swaps
 * it and puts it back around each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/log.hpp"
#include "app/state.hpp"
#include "app/state_settings.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_files::slurp;

// Replaces what the file held; binary mode keeps the bytes as given. The parent folder must exist,
// since an ofstream creates none.
void spit(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// GoogleTest builds a new fixture object for each test, so no settings.json or model carries over
// from one test to the next.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home_.path().c_str(), 1);
    std::filesystem::create_directories(home_.path() / "whisper-models");
    // The only installed model. Its five bytes are enough for an update to accept the path, so the
    // content needn't be a real model.
    spit(home_.path() / "whisper-models" / "ggml-base.bin", "model");
    state::set_settings_hooks({});
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    // A hook may hold references to a test's locals, as the stop and start counters below do. They
    // are gone by now, so no hook may outlive its test.
    state::set_settings_hooks({});
  }
  // Creating the state writes no settings.json: KeyUpdateFailureChangesNothing relies on the file
  // being absent until an update succeeds.
  std::shared_ptr<AppState> make_state(Settings s) {
    return AppState::create(nullptr, nullptr, std::move(s), data_.path());
  }
  // Builds the path only; the file need not exist, which the refusal test uses.
  std::string model(const std::string& name) { return (home_.path() / "whisper-models" / name).string(); }

  TempDir home_;
  TempDir data_;
  std::string old_home_;
  FakeApp app_;
};

TEST_F(SettingsTest, DefaultsPointAtTheTurboModelInTheHomeModelsFolder) {
  Settings d = state::default_settings();
  EXPECT_EQ(d.model_path, model("ggml-large-v3-turbo.bin"));
  EXPECT_EQ(d.language, "en");
  EXPECT_EQ(d.threads, 8);
  EXPECT_EQ(d.hotkey, "Ctrl+Alt+Space");
  EXPECT_EQ(d.cloud_provider, "none");
  EXPECT_TRUE(d.auto_copy && d.notify_on_done && d.floating_recorder);
  EXPECT_FALSE(d.prompt || d.input_device || d.cloud_api_key);
}

// One bad field discards the good ones as well. The JSON cases name a model and a language that
// differ from the defaults, so a partial fallback would show up in the comparison.
TEST_F(SettingsTest, LoadFallsBackToWholeDefaults) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"missing file", ""},
      {"not json", "{nope"},
      {"missing threads", R"({"model_path":"/m.bin","language":"de","auto_copy":false})"},
      {"threads out of range", R"({"model_path":"/m.bin","language":"de","threads":300})"},
      {"repeated key", R"({"model_path":"/m.bin","language":"de","threads":2,"threads":3})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // Removes the previous case's file; an empty text then means that there is no file at all.
    std::filesystem::remove(data_.path() / "settings.json");
    if (!text.empty()) spit(data_.path() / "settings.json", text);
    EXPECT_EQ(state::load_settings(data_.path()), state::default_settings());
  }
}

TEST_F(SettingsTest, LoadFillsOptionalFieldsWithTheirDefaultsAndKeepsTheKeyOfAnOlderFile) {
  // Only some fields may be absent: the case above without threads falls back to the defaults,
  // while here the missing hotkey, provider and switches are filled in one by one.
  spit(data_.path() / "settings.json",
       R"({"model_path":"/m.bin","language":"de","threads":4,"cloud_api_key":"gsk_secret"})");
  Settings s = state::load_settings(data_.path());
  EXPECT_EQ(s.model_path, "/m.bin");
  EXPECT_EQ(s.language, "de");
  EXPECT_EQ(s.threads, 4);
  EXPECT_EQ(s.hotkey, "Ctrl+Alt+Space");
  EXPECT_EQ(s.cloud_provider, "none");
  EXPECT_TRUE(s.auto_copy && s.notify_on_done && s.floating_recorder);
  // Start-up moves this key to the credential store; dropping it here would lose the user's only copy.
  EXPECT_EQ(s.cloud_api_key, std::optional<std::string>("gsk_secret"));
}

TEST_F(SettingsTest, ABlankKeyIsBlankByTheUnicodeRule) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"gsk_key", true},
      {" \t\r\n", false},
      {"\u00A0", false},                 // no-break space
      {"\u3000\u2003\u2028", false},     // ideographic space, em space, line separator
      {"\u00A0gsk_key\u3000", true},
      {"", false},
  };
  for (const auto& [key, cloud] : cases) {
    SCOPED_TRACE(key);
    Settings s;
    // Choosing a provider is not enough: with "groq" set, the answer still depends on the key
    // being non-blank.
    s.cloud_provider = "groq";
    s.cloud_api_key = key;
    EXPECT_EQ(state::uses_cloud(s), cloud);

    // Without a key store the held key is the page's, trimmed by the same rule.
    auto st = make_state(state::default_settings());
    // The provider stays "none" here, so this part tests the handling of the key alone, without a
    // switch to the cloud.
    Settings sent = state::default_settings();
    sent.cloud_api_key = key;
    auto r = state::update_settings(app_, *st, sent);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->has_cloud_api_key, cloud);
    if (cloud) EXPECT_EQ(st->settings_copy().cloud_api_key, std::optional<std::string>("gsk_key"));
  }
}

TEST_F(SettingsTest, SavedFileIsPrettyAndNeverHoldsTheKey) {
  Settings s;
  s.model_path = "/models/ggml-base.bin";
  s.prompt = "Names: Åsa";
  s.cloud_api_key = "gsk_secret";
  ASSERT_TRUE(state::save_settings(s, data_.path()));
  EXPECT_EQ(slurp(data_.path() / "settings.json"),
            "{\n"
            "  \"model_path\": \"/models/ggml-base.bin\",\n"
            "  \"language\": \"en\",\n"
            "  \"threads\": 8,\n"
            "  \"prompt\": \"Names: Åsa\",\n"
            "  \"auto_copy\": true,\n"
            "  \"notify_on_done\": true,\n"
            "  \"hotkey\": \"Ctrl+Alt+Space\",\n"
            "  \"input_device\": null,\n"
            "  \"cloud_provider\": \"none\",\n"
            "  \"floating_recorder\": true\n"
            "}");
  Settings back = state::load_settings(data_.path());
  // The file never had the key, so it must go from the expected value too before the round trip
  // can compare equal.
  s.cloud_api_key.reset();
  EXPECT_EQ(back, s);
}

TEST_F(SettingsTest, SaveFailureIsReportedWithTheWriterText) {
  // A folder of that name makes the write fail even for root, whom file permissions would not
  // stop.
  std::filesystem::create_directories(data_.path() / "settings.json");  // a folder where the file should be
  auto r = state::save_settings(Settings{}, data_.path());
  ASSERT_FALSE(r);
  // rfind with position 0 is a prefix test; the rest of the text is left open.
  EXPECT_EQ(r.error().rfind("settings write failed: ", 0), 0u) << r.error();
}

TEST_F(SettingsTest, ModelPathMustBeAnInstalledModelOnlyWhenItChanges) {
  Settings s = state::default_settings();  // the turbo model, not installed
  auto st = make_state(s);
  Settings next = s;
  next.auto_copy = false;
  auto same = state::update_settings(app_, *st, next);
  ASSERT_TRUE(same) << same.error();  // unchanged path: never checked

  next.model_path = model("ggml-missing.bin");
  auto refused = state::update_settings(app_, *st, next);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Choose a model from the list in Settings.");
  // The refused request also carried auto_copy false, so this holds the value of the first update,
  // not a change by the second.
  EXPECT_FALSE(st->settings_copy().auto_copy == true);  // the earlier update stands

  next.model_path = model("ggml-base.bin");
  auto ok = state::update_settings(app_, *st, next);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(st->settings_copy().model_path, model("ggml-base.bin"));
  EXPECT_TRUE(ok->settings_requires_restart);
}

// auto_copy does not concern the server and leaves the flag down; the prompt does and raises it.
// The flag is then kept in the state, so a plain get_settings answers it too.
TEST_F(SettingsTest, RestartFlagFollowsServerSettingsOnly) {
  auto st = make_state(state::default_settings());
  Settings s = state::default_settings();
  s.auto_copy = false;
  EXPECT_FALSE(state::update_settings(app_, *st, s)->settings_requires_restart);
  s.prompt = "";
  EXPECT_TRUE(state::update_settings(app_, *st, s)->settings_requires_restart);  // absent -> present
  EXPECT_TRUE(state::get_settings(*st).settings_requires_restart);
}

TEST_F(SettingsTest, SwitchingToTheCloudStopsTheServerAndClearsTheRestartFlag) {
  int stops = 0;
  int starts = 0;
  state::SettingsHooks hooks;
  hooks.stop_server = [&](AppState&) { ++stops; };
  // Fails on purpose, so that the way back to local takes the path of a refused start; the counter
  // shows that it was tried once.
  hooks.start_server = [&](AppHandle&, AppState&) -> std::expected<void, std::string> {
    ++starts;
    return std::unexpected(std::string("Local Whisper model is missing. Open Setup to install one."));
  };
  state::set_settings_hooks(hooks);
  diag::Capture log;

  auto st = make_state(state::default_settings());
  Settings s = state::default_settings();
  s.language = "de";
  // Raises the flag first; otherwise its being down after the switch would prove nothing.
  EXPECT_TRUE(state::update_settings(app_, *st, s)->settings_requires_restart);

  s.cloud_provider = "groq";
  s.cloud_api_key = "  gsk_key  ";
  auto cloud = state::update_settings(app_, *st, s);
  ASSERT_TRUE(cloud);
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(cloud->settings_requires_restart);
  EXPECT_TRUE(cloud->has_cloud_api_key);
  EXPECT_EQ(st->settings_copy().cloud_api_key, "gsk_key");
  EXPECT_TRUE(log.contains("[server] cloud activated \u2014 stopped local whisper-server"));
  EXPECT_EQ(slurp(data_.path() / "settings.json").find("gsk_key"), std::string::npos);

  // A blank key drops the held key: back to local, whose start fails and is reported.
  s.cloud_api_key = "   ";
  auto local = state::update_settings(app_, *st, s);
  // The update itself succeeds although the server didn't start: the failure travels in
  // engine_start_error, not as the error of the call.
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->has_cloud_api_key);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(local->engine_start_error, "Local Whisper model is missing. Open Setup to install one.");
  EXPECT_TRUE(log.contains("[server] cloud\u2192local refused: Local Whisper model is missing."));
}

TEST_F(SettingsTest, KeyUpdateFailureChangesNothing) {
  state::SettingsHooks hooks;
  // Stands in for a key store that refuses. The language is changed in the same request to show
  // that the failed key step holds back the other fields, in memory and on disk.
  hooks.apply_key = [](const std::optional<std::string>&, const std::optional<std::string>&, bool)
      -> std::expected<state::KeyChange, std::string> { return std::unexpected(std::string("locked")); };
  state::set_settings_hooks(hooks);
  auto st = make_state(state::default_settings());
  Settings s = state::default_settings();
  s.language = "fr";
  s.cloud_api_key = "gsk";
  auto r = state::update_settings(app_, *st, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Couldn't update your Groq key: locked");
  EXPECT_EQ(st->settings_copy().language, "en");
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "settings.json"));
}

TEST_F(SettingsTest, FailedSaveLeavesTheSettingsInMemoryAsTheyWere) {
  auto st = make_state(state::default_settings());
  std::filesystem::create_directories(data_.path() / "settings.json");
  Settings s = state::default_settings();
  s.language = "fr";
  auto r = state::update_settings(app_, *st, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("settings write failed: ", 0), 0u);
  EXPECT_EQ(st->settings_copy().language, "en");
  // A language change would have raised the flag, so a failed save must leave it alone as well.
  EXPECT_FALSE(state::get_settings(*st).settings_requires_restart);
}

}  // namespace
