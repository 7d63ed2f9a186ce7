/*
 * Moves one secret between the in-memory settings, the credential store and outgoing requests,
 * reporting failures as text. Store operations go through open_entry and address the entry by
 * service plus kEntryUser. At start-up migrate_from_settings decides where the held key comes
 * from; its true answer is the kind of state that store_pending describes to apply_update later.
 * apply_update_keeping_previous wraps that step with a read of the old entry, which restore_entry
 * can write back. The clipboard and verification helpers share has_key_form and leave the store
 * alone.
 */
#include "engines/groq_key.hpp"

#include <mutex>

#include "platform/credentials.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/opener.hpp"
#include "app/state_settings.hpp"
#include "platform/text_ws.hpp"
#include "engines/whisper.hpp"

namespace groq_key {

namespace {

// Guards g_clipboard, which may be installed on one thread while another reads the clipboard.
std::mutex g_clipboard_m;
ClipboardReader g_clipboard;

// Turns a null store into an error, so callers can dereference the pointer once the result holds a
// value.
std::expected<std::shared_ptr<platform::CredentialStore>, std::string> open_entry() {
  auto store = platform::default_credential_store();
  if (!store) return std::unexpected(std::string("keychain unavailable: no credential store"));
  return store;
}

// The parameter is unsigned so that bytes of 128 and above stay above every range here; the
// explicit ranges also keep the answer independent of the locale.
bool is_key_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A request to our own machine (a stand-in in tests) never goes through a proxy.
bool is_loopback_base(std::string_view base) {
  for (std::string_view p : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (base.starts_with(p) && (base.size() == p.size() || base[p.size()] == ':' || base[p.size()] == '/')) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string api_base_url() { return whisper::cloud_config().base_url; }

bool has_key_form(std::string_view text) {
  std::string_view key = text::trim_view(text);
  // The limits count the prefix too, so with the four bytes of "gsk_" at least 20 more must
  // follow.
  if (key.size() < 24 || key.size() > 200) return false;
  if (!key.starts_with(kKeyPrefix)) return false;
  for (unsigned char c : key) {
    if (!is_key_char(c)) return false;
  }
  return true;
}

std::expected<void, std::string> store(std::string_view service, std::string_view key) {
  auto entry = open_entry();
  if (!entry) return std::unexpected(entry.error());
  if (auto r = (*entry)->set(service, kEntryUser, key); !r) {
    return std::unexpected(fmtx::format("keychain write failed: {}", r.error()));
  }
  return {};
}

bool migrate_from_settings(Settings& settings, const std::filesystem::path& data_dir, std::string_view service) {
  // Moving from an optional leaves it engaged with a moved-from string, hence the reset. The field
  // stays empty until one of the paths below fills it again.
  std::optional<std::string> found = std::move(settings.cloud_api_key);
  settings.cloud_api_key.reset();

  if (found && !text::is_blank(*found)) {
    if (auto stored = store(service, *found); !stored) {
      diag::linef("[api-key] {}", stored.error());
      // The store refused the key, so it goes back into memory and settings.json is not rewritten:
      // that file remains its only lasting copy.
      settings.cloud_api_key = std::move(found);
      return true;
    }
    // The settings writer leaves the key out, so this rewrite removes it from settings.json.
    if (auto saved = state::save_settings(settings, data_dir); !saved) {
      diag::linef("[api-key] moved to keychain, but settings rewrite failed: {}", saved.error());
    }
    settings.cloud_api_key = std::move(found);
    return false;
  }

  // No key in settings.json (a blank one is dropped): the held key comes from the store.
  auto entry = open_entry();
  if (!entry) {
    diag::linef("[api-key] {}", entry.error());
    return false;
  }
  auto secret = (*entry)->get(service, kEntryUser);
  if (!secret) {
    diag::linef("[api-key] {}", fmtx::format("keychain read failed: {}", secret.error()));
    return false;
  }
  // The outer value says the read worked, the inner one whether an entry exists. With no entry the
  // field stays empty, which is no error.
  if (*secret) settings.cloud_api_key = std::move(**secret);
  return false;
}

std::expected<std::optional<std::string>, std::string> apply_update(const std::optional<std::string>& sent,
                                                                    const std::optional<std::string>& held,
                                                                    bool store_pending, std::string_view service) {
  if (!sent) {
    // Nothing sent: the held key stays. Only a key that start-up could not store is written now.
    if (!store_pending || !held) return held;
    if (auto r = store(service, *held); !r) return std::unexpected(r.error());
    return held;
  }
  // The trimmed key is both stored and returned, so memory and store agree: " gsk_abc " becomes
  // "gsk_abc" in both.
  if (!text::is_blank(*sent)) {
    std::string key = text::trim(*sent);
    if (auto r = store(service, key); !r) return std::unexpected(r.error());
    return std::optional<std::string>(std::move(key));
  }
  // A blank key removes the stored one; none stored is fine.
  auto entry = open_entry();
  if (!entry) return std::unexpected(entry.error());
  if (auto r = (*entry)->remove(service, kEntryUser); !r) {
    return std::unexpected(fmtx::format("keychain delete failed: {}", r.error()));
  }
  // An empty optional inside a successful result means that no key is held from now on, as opposed
  // to an error, which leaves the caller's held key untouched.
  return std::optional<std::string>();
}

std::expected<AppliedUpdate, std::string> apply_update_keeping_previous(const std::optional<std::string>& sent,
                                                                       const std::optional<std::string>& held,
                                                                       bool store_pending, std::string_view service) {
  AppliedUpdate out;
  // Must stay in step with the branches of apply_update: a sent value, even a blank one, writes or
  // removes, and a pending held key is written. If a new branch there touched the store without
  // being counted here, its old secret could not be put back.
  const bool touches_store = sent.has_value() || (store_pending && held.has_value());
  if (touches_store) {
    auto entry = open_entry();
    if (!entry) return std::unexpected(entry.error());
    auto secret = (*entry)->get(service, kEntryUser);
    if (!secret) return std::unexpected(fmtx::format("keychain read failed: {}", secret.error()));
    // This engages the outer optional even when the entry held nothing. So an unset `before` means
    // the store was not touched, and a set but empty one tells restore_entry to remove the entry.
    out.before = std::move(*secret);
  }
  auto applied = apply_update(sent, held, store_pending, service);
  if (!applied) return std::unexpected(applied.error());
  out.held = std::move(*applied);
  return out;
}

void restore_entry(std::string_view service, const std::optional<std::string>& before) {
  auto entry = open_entry();
  if (!entry) {
    diag::linef("[api-key] could not put the stored key back: {}", entry.error());
    return;
  }
  if (before) {
    if (auto r = (*entry)->set(service, kEntryUser, *before); !r) {
      diag::linef("[api-key] could not put the stored key back: keychain write failed: {}", r.error());
    }
  } else if (auto r = (*entry)->remove(service, kEntryUser); !r) {
    diag::linef("[api-key] could not put the stored key back: keychain delete failed: {}", r.error());
  }
}

void set_clipboard_reader(ClipboardReader reader) {
  std::lock_guard lock(g_clipboard_m);
  g_clipboard = std::move(reader);
}

std::optional<std::string> key_from_clipboard() {
  ClipboardReader reader;
  {
    // The reader is copied under the lock and called after its release, so a slow reader does not
    // hold up set_clipboard_reader, and one that calls it does not deadlock.
    std::lock_guard lock(g_clipboard_m);
    reader = g_clipboard;
  }
  if (!reader) return std::nullopt;
  std::optional<std::string> text;
  try {
    text = reader();
  } catch (...) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  std::string key = text::trim(*text);
  if (!has_key_form(key)) return std::nullopt;
  return key;
}

std::expected<void, std::string> verify_key(std::string_view key_in, const VerifyConfig& config,
                                            std::stop_token stop) {
  // The form check also keeps anything but letters, digits and "_" out of the header.
  if (!has_key_form(key_in)) {
    return std::unexpected(
        fmtx::format("That doesn't look like a Groq key. Groq keys start with {}.", kKeyPrefix));
  }
  const std::string key = text::trim(key_in);
  // An empty api_base is resolved at each call, so the check follows the transcription client's
  // current configuration.
  const std::string base = config.api_base.empty() ? api_base_url() : config.api_base;

  platform::http::Request r;
  r.url = base + "/openai/v1/models";
  r.headers = {{"Authorization", "Bearer " + key}};
  r.connect_timeout = config.connect_timeout;
  r.total_timeout = config.total_timeout;
  r.no_proxy = is_loopback_base(base);
  r.stop = stop;
  // The body is not wanted: it is streamed away instead of being kept.
  r.on_body = [](std::span<const std::uint8_t>) { return true; };
  auto res = platform::http::perform(r);
  if (!res) {
    using platform::http::ErrorKind;
    // A request that could not be made as given reports its own message, since advice about the
    // connection would not help there.
    if (res.error().kind == ErrorKind::invalid_request) {
      return std::unexpected(fmtx::format("Couldn't check the key: {}", res.error().message));
    }
    return std::unexpected(std::string("Couldn't reach Groq. Check your connection and try again."));
  }
  const long status = res->status;
  // 429 is a rate limit, not a refusal of the key, so it passes. 401 and 403 blame the key, and
  // any other status, such as 500, is reported by number.
  if ((status >= 200 && status <= 299) || status == 429) return {};
  if (status == 401 || status == 403) {
    return std::unexpected(std::string("Groq didn't accept this key. Copy it again from the Groq console."));
  }
  return std::unexpected(fmtx::format("Groq answered with error {}. Try again in a moment.", status));
}

std::expected<void, std::string> open_keys_page(const UrlOpener& opener) {
  // An empty std::function tests false, so the default argument selects platform::open_url.
  auto opened = opener ? opener(kKeysPageUrl) : platform::open_url(kKeysPageUrl);
  if (!opened) return std::unexpected(fmtx::format("Couldn't open your browser: {}", opened.error()));
  return {};
}

}  // namespace groq_key
