#pragma once
// Settings: settings.json (plain, pretty JSON, never holding the cloud key) and the two settings commands.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "records/settings.hpp"

class AppHandle;
struct AppState;

namespace state {

// The settings a fresh installation starts with.
Settings default_settings();

// settings.json of the data folder; defaults when it is missing, unreadable or does not parse.
Settings load_settings(const std::filesystem::path& data_dir);

// Writes settings.json atomically (without `cloud_api_key`).
std::expected<void, std::string> save_settings(const Settings& settings, const std::filesystem::path& data_dir);

// The cloud engine is chosen when the provider is exactly "groq" and a non-blank key is held.
bool uses_cloud(const Settings& settings);

SettingsResponse get_settings(AppState& state);

// A key change that already reached the credential store: the key to hold from now on, and how to put the
// store back as it was when the settings then cannot be saved (empty when the store was not touched).
struct KeyChange {
  std::optional<std::string> held;
  std::function<void()> undo;
};

// The steps of an update that belong to other areas (the cloud key, the shortcut, the local server).
// Each may be left empty; start-up installs the real ones.
struct SettingsHooks {
  // Applies the key the page sent (none, blank or a key) given the key held now and the pending-store flag;
  // answers the key to hold (and how to undo the change), or an error text.
  std::function<std::expected<KeyChange, std::string>(
      const std::optional<std::string>& sent, const std::optional<std::string>& held, bool store_pending)>
      apply_key;
  std::function<void(AppHandle&, const std::string& hotkey)> register_hotkey;
  // Ends the local server (run under the child lock by the caller).
  std::function<void(AppState&)> stop_server;
  // Starts the local server from the settings in the state; answers the reason when it could not.
  std::function<std::expected<void, std::string>(AppHandle&, AppState&)> start_server;
};
void set_settings_hooks(SettingsHooks hooks);
// Changes some members of the installed hooks in place, keeping the others.
void update_settings_hooks(const std::function<void(SettingsHooks&)>& change);

std::expected<SettingsResponse, std::string> update_settings(AppHandle& app, AppState& state, Settings s);

}  // namespace state
