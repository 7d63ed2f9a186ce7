#pragma once
// The Groq API key: kept in the credential store (service = the application identifier, user
// "groq-api-key"), moved there from settings.json at start-up, updated from the page through
// update_settings, and three page helpers (a key from the clipboard, a check against Groq, Groq's key page).
// The key in use lives in the in-memory Settings' `cloud_api_key`; it is never logged nor sent to the page.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "records/settings.hpp"

namespace groq_key {

inline constexpr std::string_view kEntryUser = "groq-api-key";
inline constexpr std::string_view kKeyPrefix = "gsk_";
inline constexpr std::string_view kKeysPageUrl = "https://console.groq.com/keys";

// The cloud API base URL of the transcription client (whisper::cloud_config(): Groq's HTTPS origin, or the
// stand-in a test build points at), without a trailing slash.
std::string api_base_url();

// After trimming: 24..200 bytes, the "gsk_" prefix, only ASCII letters, digits and "_".
bool has_key_form(std::string_view text);

// Writes the key to the credential store, as given.
// Errors: "keychain unavailable: {e}", "keychain write failed: {e}".
std::expected<void, std::string> store(std::string_view service, std::string_view key);

// Start-up: moves a non-blank key found in settings.json into the credential store and rewrites
// settings.json without it, or else fills `cloud_api_key` from the store. The key stays in `settings`
// (in memory) in every case where one was found. Answers true exactly when a key from settings.json could
// not be stored (it then lives only in memory and in settings.json).
bool migrate_from_settings(Settings& settings, const std::filesystem::path& data_dir, std::string_view service);

// One key change of update_settings: `sent` is what the page sent (none, blank, or a key), `held` the key
// held now. Answers the key to hold from now on, or the error text of the failed store step.
std::expected<std::optional<std::string>, std::string> apply_update(const std::optional<std::string>& sent,
                                                                    const std::optional<std::string>& held,
                                                                    bool store_pending, std::string_view service);

// apply_update as update_settings runs it: the entry is read first whenever the change touches the store, so
// that a settings save failing afterwards can put it back (`before` is then set: the secret it held, or none).
// Errors: those of apply_update, or "keychain read failed: {e}" when the entry cannot be read first.
struct AppliedUpdate {
  std::optional<std::string> held;
  std::optional<std::optional<std::string>> before;
};
std::expected<AppliedUpdate, std::string> apply_update_keeping_previous(const std::optional<std::string>& sent,
                                                                       const std::optional<std::string>& held,
                                                                       bool store_pending, std::string_view service);
// Puts the entry back as it was: `before` written again, or the entry removed when it held none. A failure
// is only logged.
void restore_entry(std::string_view service, const std::optional<std::string>& before);

// How the shell reads the system clipboard's text: nothing when it holds no text or cannot be read. The GTK
// shell installs one at start-up; without one the clipboard counts as empty.
using ClipboardReader = std::function<std::optional<std::string>()>;
void set_clipboard_reader(ClipboardReader reader);

// The clipboard's text, trimmed, when it has the key form; otherwise nothing. Never fails, stores nothing.
std::optional<std::string> key_from_clipboard();

struct VerifyConfig {
  std::string api_base;  // empty: api_base_url()
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds total_timeout{15'000};
};

// Checks a key against GET {api base}/openai/v1/models. Success on 2xx and on 429.
std::expected<void, std::string> verify_key(std::string_view key, const VerifyConfig& config = {},
                                            std::stop_token stop = {});

using UrlOpener = std::function<std::expected<void, std::string>(std::string_view url)>;
// Opens Groq's key page in the default browser (platform::open_url unless another opener is given).
std::expected<void, std::string> open_keys_page(const UrlOpener& opener = {});

}  // namespace groq_key
