// The page calls 60 commands by name, kind and argument keys; every command in the program's table must
// match its row exactly. Rows without a registered command yet are listed, not failed.
#include <gtest/gtest.h>

#include <iostream>
#include <set>

#include "ipc/mod.hpp"

namespace {

using ipc::Kind;

// One command as the page calls it. The keys are in calling order, and optional holds the subset
// that may be left out; it defaults to empty, so most rows omit it.
struct Row {
  const char* name;
  Kind kind;
  std::vector<std::string> keys;
  std::set<std::string> optional = {};
};

// The list is built on the first call and then shared, so the reference stays valid for the tests
// that loop over it.
const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"server_status", Kind::sync, {}},
      {"mic_status", Kind::sync, {}},
      {"check_mic", Kind::sync, {}},
      {"start_recording", Kind::sync, {}},
      {"stop_recording", Kind::async, {}},
      {"cancel_recording", Kind::async, {}},
      {"keep_interrupted_recording", Kind::async, {}},
      {"recording_level", Kind::sync, {}},
      {"recorder_status", Kind::sync, {}},
      {"get_history", Kind::sync, {}},
      {"get_history_page", Kind::async, {"offset", "limit"}},
      {"delete_entry", Kind::sync, {"id"}},
      {"clear_history", Kind::sync, {}},
      {"open_mic_settings", Kind::sync, {}},
      {"open_notification_settings", Kind::sync, {}},
      {"open_groq_keys_page", Kind::sync, {}},
      {"get_settings", Kind::sync, {}},
      {"update_settings", Kind::async, {"s"}},
      {"list_models", Kind::sync, {}},
      {"list_input_devices", Kind::sync, {}},
      {"transcribe_file", Kind::async, {"path"}},
      {"native_notify", Kind::sync, {"title", "body"}},
      {"copy_privately", Kind::sync, {"text"}},
      {"storage_status", Kind::sync, {}},
      {"get_entry_audio_path", Kind::sync, {"id"}},
      {"share_entry_audio", Kind::async, {"id"}},
      {"retranscribe_entry", Kind::async, {"id"}},
      {"get_setup_status", Kind::sync, {}},
      {"open_install_in_terminal", Kind::sync, {"target"}},
      {"download_model", Kind::async, {"id"}},
      {"cancel_model_download", Kind::sync, {"id"}},
      {"delete_model", Kind::sync, {"filename"}},
      {"get_history_disk_usage", Kind::sync, {}},
      {"transcribe_file_verbose", Kind::async, {"path", "language", "peaks"}, {"peaks"}},
      {"list_transcripts", Kind::sync, {}},
      {"get_transcript", Kind::sync, {"id"}},
      {"delete_transcript", Kind::sync, {"id"}},
      {"analyze_audio_file", Kind::async, {"path"}},
      {"read_audio_bytes", Kind::async, {"path"}},
      {"get_transcripts_disk_usage", Kind::sync, {}},
      {"restart_app", Kind::sync, {}},
      {"transcribe_youtube", Kind::async, {"url", "language", "jobId"}},
      {"get_downloader_status", Kind::async, {}},
      {"update_downloader", Kind::async, {}},
      {"auth_status", Kind::sync, {}},
      {"sign_in", Kind::async, {"provider"}},
      {"sign_in_with_email", Kind::async, {"email", "password"}},
      {"cancel_sign_in", Kind::sync, {}},
      {"sign_out", Kind::async, {}},
      {"delete_account", Kind::async, {}},
      {"groq_key_from_clipboard", Kind::async, {}},
      {"verify_groq_key", Kind::async, {"key"}},
      {"take_shortcut_toggle", Kind::async, {}},
      {"add_dictate_tile", Kind::async, {}},
      {"add_dictate_widget", Kind::async, {}},
      {"floating_recorder_allowed", Kind::async, {}},
      {"allow_floating_recorder", Kind::async, {}},
      {"open_recordings", Kind::async, {}},
      {"volume_shortcut_enabled", Kind::async, {}},
      {"open_phone_settings", Kind::async, {"page"}},
  };
  return r;
}

// Both sizes are needed. A row entered twice in place of another would still give 60 rows, but
// only 59 names.
TEST(CommandConformance, TheContractHas60DistinctNames) {
  std::set<std::string> names;
  for (const auto& r : rows()) names.insert(r.name);
  EXPECT_EQ(rows().size(), 60u);
  EXPECT_EQ(names.size(), 60u);
}

// Looks up each row in the program's table and compares kind, keys and optional keys. The row's
// name is printed with each mismatch, since one run can report several.
TEST(CommandConformance, RegisteredCommandsMatchTheirRows) {
  const ipc::CommandTable& table = ipc::command_table();
  for (const auto& r : rows()) {
    const ipc::Command* c = table.find(r.name);
    if (!c) {
      // This fails the test but does not stop it, so one run names every row that has no command.
      // The continue is needed because c is null and is dereferenced below.
      ADD_FAILURE() << "not registered: " << r.name;
      continue;
    }
    EXPECT_EQ(c->kind, r.kind) << r.name;
    // The keys go into a vector, so their order counts: "language" and "peaks" swapped would fail.
    // The optional ones go into a set, where order has no meaning.
    std::vector<std::string> keys;
    std::set<std::string> optional;
    for (const auto& a : c->args) {
      keys.push_back(a.key);
      if (a.optional) optional.insert(a.key);
    }
    EXPECT_EQ(keys, r.keys) << r.name;
    EXPECT_EQ(optional, r.optional) << r.name;
  }
  // The rows have distinct names, so once each is found, equal sizes mean the table holds nothing
  // else. This check gives only the numbers; the next test names the extra command.
  EXPECT_EQ(table.commands().size(), rows().size());
}

// The same comparison from the other side, from the table to the rows. A new command therefore
// needs a row here as well as its registration.
TEST(CommandConformance, NothingOutsideTheContractIsRegistered) {
  std::set<std::string> names;
  for (const auto& r : rows()) names.insert(r.name);
  for (const ipc::Command* c : ipc::command_table().commands()) {
    EXPECT_TRUE(names.contains(c->name)) << "not a page command: " << c->name;
  }
}

}  // namespace
