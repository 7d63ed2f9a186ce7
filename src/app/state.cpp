/*
 * Assembles the application state and implements the lookups on its running downloads. The factory
 * derives the folders that path authorisation later accepts, then passes everything to the
 * constructor. Settings and downloads are each read under their own lock.
 */
#include "app/state.hpp"

#include "store/history.hpp"
#include "app/download_registry.hpp"

std::shared_ptr<AppState> AppState::create(std::shared_ptr<AudioWorkerHandle> audio,
                                           std::shared_ptr<HistoryStore> history, Settings settings,
                                           std::filesystem::path data_dir) {
  std::filesystem::path recordings = history ? history->recordings_dir() : data_dir / "audio";
  // Built before `data_dir` is moved from below. Without a history store the first two roots are
  // the same folder, which only repeats a comparison in authorize_path.
  std::vector<std::filesystem::path> roots = {recordings, data_dir / "audio", data_dir / "uploaded_audio"};
  return std::make_shared<AppState>(std::move(audio), std::move(history), std::move(settings), std::move(data_dir),
                                    std::move(roots));
}

AppState::AppState(std::shared_ptr<AudioWorkerHandle> audio_, std::shared_ptr<HistoryStore> history_,
                   Settings settings_, std::filesystem::path data_dir_, std::vector<std::filesystem::path> roots)
    : audio(std::move(audio_)),
      history(std::move(history_)),
      data_dir(std::move(data_dir_)),
      audio_roots(std::move(roots)),
      downloads(std::make_shared<DownloadRegistry>()),
      settings(std::move(settings_)) {}

Settings AppState::settings_copy() const {
  std::shared_lock lock(settings_m);
  return settings;
}

bool DownloadRegistry::contains(std::string_view id) {
  std::lock_guard lock(m);
  return running.find(id) != running.end();
}

bool DownloadRegistry::remove_if_current(std::string_view id, std::uint64_t serial) {
  std::lock_guard lock(m);
  auto it = running.find(id);
  // If download 1 is cancelled and download 2 starts for the same id, the late call with serial 1
  // finds serial 2, returns false and leaves the entry in place.
  if (it == running.end() || it->second.serial != serial) return false;
  running.erase(it);
  return true;
}
