#include "app/state_settings.hpp"

#include <mutex>

#include "app/app.hpp"
#include "platform/log.hpp"
#include "records/records.hpp"
#include "store/models.hpp"
#include "app/state.hpp"
#include "store/storage.hpp"
#include "platform/text_ws.hpp"

namespace state {

namespace {

std::mutex g_hooks_m;
SettingsHooks g_hooks;

SettingsHooks hooks() {
  std::lock_guard lock(g_hooks_m);
  return g_hooks;
}

// Updates may overlap (two quick saves from the page); each one runs whole before the next starts, so key
// updates and engine switches never interleave.
std::mutex g_update_m;

}  // namespace

void set_settings_hooks(SettingsHooks h) {
  std::lock_guard lock(g_hooks_m);
  g_hooks = std::move(h);
}

void update_settings_hooks(const std::function<void(SettingsHooks&)>& change) {
  std::lock_guard lock(g_hooks_m);
  change(g_hooks);
}

Settings default_settings() {
  Settings s;
  s.model_path = storage::path_text(setup::models_dir() / "ggml-large-v3-turbo.bin");
  return s;
}

Settings load_settings(const std::filesystem::path& data_dir) {
  std::error_code ec;
  auto path = data_dir / "settings.json";
  std::string text;
  {
    FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) return default_settings();
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
      text.append(buf, n);
      if (text.size() > (1u << 20)) {  // no real settings file is this large
        std::fclose(f);
        return default_settings();
      }
    }
    bool failed = std::ferror(f);
    std::fclose(f);
    if (failed) return default_settings();
  }
  auto parsed = records::read_text<Settings>(text);
  if (!parsed) return default_settings();
  // A key an older version kept here stays in the loaded settings: start-up moves it to the credential store.
  return *parsed;
}

std::expected<void, std::string> save_settings(const Settings& settings, const std::filesystem::path& data_dir) {
  std::string text;
  text.reserve(128);
  try {
    text = records::write_pretty(settings);
  } catch (const std::exception& e) {
    return std::unexpected(fmtx::format("settings serialize failed: {}", e.what()));
  }
  auto written = storage::write_file_atomic(data_dir / "settings.json", text);
  if (!written) return std::unexpected(fmtx::format("settings write failed: {}", written.error()));
  return {};
}

bool uses_cloud(const Settings& settings) {
  return settings.cloud_provider == "groq" && settings.cloud_api_key.has_value() &&
         !text::is_blank(*settings.cloud_api_key);
}

SettingsResponse get_settings(AppState& state) {
  SettingsResponse r;
  r.settings = state.settings_copy();
  r.has_cloud_api_key = r.settings.cloud_api_key.has_value();
  {
    std::lock_guard lock(state.settings_requires_restart_m);
    r.settings_requires_restart = state.settings_requires_restart;
  }
  return r;
}

std::expected<SettingsResponse, std::string> update_settings(AppHandle& app, AppState& state, Settings s) {
  std::lock_guard serial(g_update_m);
  const SettingsHooks h = hooks();
  const Settings old = state.settings_copy();

  if (s.model_path != old.model_path && !setup::is_model_installed(s.model_path)) {
    return std::unexpected(std::string("Choose a model from the list in Settings."));
  }

  // The key: the page's value goes to the key store; what it answers is the key to hold.
  std::optional<std::string> sent = std::move(s.cloud_api_key);
  s.cloud_api_key.reset();
  const bool store_pending = state.groq_key_store_pending.load();
  KeyChange change;
  if (h.apply_key) {
    auto applied = h.apply_key(sent, old.cloud_api_key, store_pending);
    if (!applied) return std::unexpected(fmtx::format("Couldn't update your Groq key: {}", applied.error()));
    change = std::move(*applied);
  } else if (!sent) {
    // Without a key store the held key follows the page: kept when none was sent, dropped when blank.
    change.held = old.cloud_api_key;
  } else if (!text::is_blank(*sent)) {
    change.held = text::trim(*sent);
  }
  s.cloud_api_key = std::move(change.held);

  // Saved first: the new settings, the stored key and the pending flag change only once they are on disk.
  if (auto saved = save_settings(s, state.data_dir); !saved) {
    if (change.undo) change.undo();
    return std::unexpected(saved.error());
  }
  if (h.apply_key) state.groq_key_store_pending.store(false);
  {
    std::unique_lock lock(state.settings_m);
    state.settings = s;
  }

  if (s.hotkey != old.hotkey && h.register_hotkey) h.register_hotkey(app, s.hotkey);

  std::optional<std::string> engine_start_error;
  const bool was_cloud = uses_cloud(old);
  const bool now_cloud = uses_cloud(s);
  if (!was_cloud && now_cloud) {
    {
      std::lock_guard child(state.server_child_m);
      if (h.stop_server) h.stop_server(state);
    }
    {
      std::lock_guard lock(state.server_ready_m);
      state.server_ready = false;
    }
    {
      std::lock_guard lock(state.settings_requires_restart_m);
      state.settings_requires_restart = false;
    }
    diag::line("[server] cloud activated \u2014 stopped local whisper-server");
  } else if (was_cloud && !now_cloud) {
    std::expected<void, std::string> started =
        h.start_server ? h.start_server(app, state)
                       : std::expected<void, std::string>(std::unexpected(std::string("local engine unavailable")));
    if (started) {
      diag::line("[server] cloud deactivated \u2014 spawned local whisper-server");
    } else {
      diag::linef("[server] cloud\u2192local refused: {}", started.error());
      engine_start_error = started.error();
    }
  }

  if (!now_cloud) {
    if (s.model_path != old.model_path || s.language != old.language || s.threads != old.threads ||
        s.prompt != old.prompt) {
      std::lock_guard lock(state.settings_requires_restart_m);
      state.settings_requires_restart = true;
    }
  }

  SettingsResponse r;
  r.settings = s;
  r.has_cloud_api_key = s.cloud_api_key.has_value();
  {
    std::lock_guard lock(state.settings_requires_restart_m);
    r.settings_requires_restart = state.settings_requires_restart;
  }
  r.engine_start_error = std::move(engine_start_error);
  return r;
}

}  // namespace state
