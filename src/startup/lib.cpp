#include "startup/lib.hpp"

#include <cstdlib>
#include <thread>

#include "app/app.hpp"
#include "auth/session.hpp"
#include "desktop/desktop.hpp"
#include "audio/worker.hpp"
#include "engines/groq_key.hpp"
#include "store/history.hpp"
#include "records/records.hpp"
#include "platform/credentials.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "dictation/recording.hpp"
#include "store/models.hpp"
#include "app/state.hpp"
#include "engines/state_engine.hpp"
#include "app/state_settings.hpp"
#include "store/storage.hpp"
#include "store/transcripts.hpp"
#include "desktop/tray.hpp"
#include "store/vault.hpp"
#include "engines/server.hpp"

namespace lib {

namespace {

[[noreturn]] void panic(const std::string& message) {
  diag::line(message);
  std::abort();
}

bool exists_no_error(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

}  // namespace

void cleanup_speakers_leftovers(const std::filesystem::path& data_dir, const std::filesystem::path& models_dir) {
  const auto voices = data_dir / "voices.json";
  const auto speakers = models_dir / "speakers";
  if (!exists_no_error(voices) && !exists_no_error(speakers)) return;
  if (std::holds_alternative<StorageLocked>(vault::storage_status())) return;

  std::lock_guard lock(transcripts::TRANSCRIPTS_LOCK);
  std::vector<std::string> errors;
  if (auto listing = storage::read_dir_entries(data_dir / "transcripts")) {
    for (const auto& entry : *listing) {
      if (entry.path.extension() != ".json") continue;
      if (auto r = transcripts::drop_leftover_speaker_data(data_dir, entry.path); !r) errors.push_back(r.error());
    }
  }
  if (!errors.empty()) {
    std::string joined;
    for (size_t i = 0; i < errors.size(); ++i) {
      if (i) joined += "; ";
      joined += errors[i];
    }
    diag::linef("[speakers] leftover cleanup failed, retrying next launch: {}", joined);
    return;
  }
  std::error_code ec;
  if (!std::filesystem::remove(voices, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    diag::linef("[speakers] leftover cleanup: {}", ec.message());
  }
  ec.clear();
  std::filesystem::remove_all(speakers, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) diag::linef("[speakers] leftover cleanup: {}", ec.message());
}

std::expected<void, std::string> setup_app(AppHandle& app) {
  // 1. The data folder.
  auto resolved = platform::app_data_dir();
  if (!resolved) panic(fmtx::format("no app data dir: {}", resolved.error()));
  const std::filesystem::path data_dir = *resolved;
  (void)platform::create_private_dir(data_dir);

  // 2. The credential store.
  std::shared_ptr<platform::CredentialStore> store;
  if (auto made = platform::make_system_credential_store()) {
    store = *made;
    platform::set_default_credential_store(store);
  } else {
    diag::linef("[keychain] {}", made.error());
  }

  // 3-4. Leftovers of interrupted writes, the vault and its pass over records still stored plain.
  vault::start_up(platform::kAppIdentifier, data_dir, store.get());

  // 5. The models folder and a removed feature's leftovers.
  cleanup_speakers_leftovers(data_dir, setup::models_dir());

  // 6. The settings.
  Settings settings = state::load_settings(data_dir);

  // 7. The cloud key found in settings.json moves to the credential store.
  bool groq_key_store_pending = groq_key::migrate_from_settings(settings, data_dir, platform::kAppIdentifier);

  // 8. The history, read on a thread of its own so that the window does not wait for a long list (the
  // store's operations wait for it instead).
  std::shared_ptr<HistoryStore> history =
      history_load_in_background(data_dir / "history.json", data_dir / "audio");
  // A save that fails after the page was told of its change (a new entry, a background save) is announced.
  AppHandle* handle = &app;
  history->set_save_failure_listener([handle](const std::string& error) {
    (void)handle->emit(std::string(history::kSaveFailedEvent), records::write(error));
  });

  // 9. The audio worker.
  auto worker = audio::spawn_audio_worker();
  if (!worker) panic("failed to spawn thread");
  std::shared_ptr<AudioWorkerHandle> audio = std::move(*worker);

  // 10-11. A stale pid file (no process is signalled) and the YouTube jobs' temporary folder.
  {
    whisper::clear_stale_pid_file(data_dir / std::string(whisper::kPidFileName));
    std::error_code ec;
    std::filesystem::remove_all(data_dir / "youtube_tmp", ec);
  }

  // The key update and the engine switch of update_settings; the engine start and stop of the account code.
  state::install_engine_hooks();

  // 12-14. The shared state; from here on the sign-in gate consults the account state.
  auto state = AppState::create(std::move(audio), history, std::move(settings), data_dir);
  state->groq_key_store_pending.store(groq_key_store_pending);
  std::string hotkey;
  {
    std::shared_lock lock(state->settings_m);
    hotkey = state->settings.hotkey;
  }
  app.manage(state);

  // 15. The stored session is restored in the background.
  auth::spawn_restore_session_at_start(app);

  // 16. Recordings an older version stored encrypted are decrypted on a thread of their own.
  try {
    std::thread([state] { history::start_up_recordings_migration(*state->history, state->data_dir); }).detach();
  } catch (const std::system_error&) {
    panic("failed to spawn thread");
  }

  // 17. "--minimized" in any position hides the window.
  for (const auto& arg : app.args()) {
    if (arg == "--minimized") {
      app.hide_main_window();
      break;
    }
  }
  // 18-19. The global shortcut and the tray icon (nothing to do without a shell, as in the headless harness).
  desktop::install_settings_hook();
  if (desktop::port()) {
    desktop::register_hotkey_at_start(app, hotkey);
    if (auto tray_made = tray::create_tray(app); !tray_made) return std::unexpected(tray_made.error());
  }
  return {};
}

void on_run_event(AppHandle& app, RunEvent event) {
  if (event != RunEvent::exit) return;
  auto state = app.state();
  if (!state) return;
  // A recording still running is kept with an entry that can be transcribed again later.
  recording::finish_at_exit(*state);
  // The server goes first, under the child lock, which is released before the history is saved.
  state::stop_server_locked(*state);
  if (state->history) {
    state->history->wait_for_saves();
    history_save(*state->history);
  }
}

}  // namespace lib
