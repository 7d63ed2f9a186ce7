#pragma once
// The user's settings (settings.json) and the reply of the settings commands.
#include <cstdint>
#include <optional>
#include <string>

struct Settings {
  std::string model_path;
  std::string language = "en";
  std::uint8_t threads = 8;
  std::optional<std::string> prompt;
  bool auto_copy = true;
  bool notify_on_done = true;
  std::string hotkey = "Ctrl+Alt+Space";
  std::optional<std::string> input_device;
  std::string cloud_provider = "none";
  bool floating_recorder = true;
  // Read from the page and held in memory; never written to settings.json or sent to the page.
  std::optional<std::string> cloud_api_key;

  friend bool operator==(const Settings&, const Settings&) = default;
};

struct SettingsResponse {
  Settings settings;
  bool has_cloud_api_key = false;
  bool settings_requires_restart = false;
  std::optional<std::string> engine_start_error;

  friend bool operator==(const SettingsResponse&, const SettingsResponse&) = default;
};

// The argument `page` of open_phone_settings.
enum class PhoneSettingsPage { accessibility, app_info, shortcuts_app };
