#pragma once
// The one shared application state, created once by the setup hook and shared with every command, task and
// thread. Each member has its own guard; lock orders are noted where members nest.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/auth_block.hpp"
#include "records/settings.hpp"

class HistoryStore;
class AudioWorkerHandle;
struct ServerChild;        // the local server process (engines)
struct RecordingSession;   // the running recording (dictation)
struct DownloadRegistry;   // model downloads by id (models)

// The local server's bearer token and port.
struct ServerEndpoint {
  std::string token;
  std::uint16_t port = 0;
};

enum class MicAccess : std::uint8_t { denied = 0, granted = 1, unchecked = 2 };

// Canonical paths of files dropped onto the window; only grows while the program runs.
using DroppedPaths = std::set<std::filesystem::path>;

// Owned through shared pointers only (create()), so that tasks and threads can keep it alive.
struct AppState : std::enable_shared_from_this<AppState> {
  // Fills every member as start-up needs it; cannot fail.
  static std::shared_ptr<AppState> create(std::shared_ptr<AudioWorkerHandle> audio,
                                          std::shared_ptr<HistoryStore> history, Settings settings,
                                          std::filesystem::path data_dir);

  std::shared_ptr<AudioWorkerHandle> audio;
  std::shared_ptr<HistoryStore> history;
  const std::filesystem::path data_dir;
  // The history's recordings folder, data_dir/"audio", data_dir/"uploaded_audio", in this order.
  const std::vector<std::filesystem::path> audio_roots;

  std::mutex dropped_paths_m;
  DroppedPaths dropped_paths;

  std::shared_ptr<DownloadRegistry> downloads;

  // Lock order: server_child_m, then server_ready_m, then server_endpoint_m.
  std::mutex server_child_m;  // the child lock
  std::shared_ptr<ServerChild> server_child;
  std::shared_mutex server_endpoint_m;
  std::optional<ServerEndpoint> server_endpoint;
  std::mutex server_ready_m;
  bool server_ready = false;
  // Also under server_ready_m: what the last start left behind until the next start or stop, either the
  // failure text the page is shown, or that it found no model file (so a model that turns up starts it).
  std::optional<std::string> server_start_error;
  bool server_model_missing = false;

  std::mutex recording_m;  // the recording slot
  std::shared_ptr<RecordingSession> recording;

  mutable std::shared_mutex settings_m;
  Settings settings;

  AuthBlock auth;

  std::mutex mic_m;
  MicAccess mic = MicAccess::unchecked;

  std::mutex settings_requires_restart_m;
  bool settings_requires_restart = false;

  std::atomic<bool> groq_key_store_pending{false};
  std::atomic<bool> transcribing{false};

  // A copy of the settings, taken under the read lock.
  Settings settings_copy() const;

  AppState(std::shared_ptr<AudioWorkerHandle> audio, std::shared_ptr<HistoryStore> history, Settings settings,
           std::filesystem::path data_dir, std::vector<std::filesystem::path> audio_roots);
};
