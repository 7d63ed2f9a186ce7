/*
 * Links the global hotkey, the system settings pages and native notifications to the rest of the
 * program. Accelerator text is parsed into a Shortcut with one canonical spelling and registered
 * through the DesktopPort, which set_port must have supplied first; without it registration does
 * nothing. A press reaches on_shortcut_event, which signals the page when the user is signed in
 * and otherwise shows the window. The shortcut now held is shared state behind a mutex, and
 * install_settings_hook routes hotkey changes from the settings to the same registration path.
 */
#include "desktop/desktop.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "app/app.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "app/state.hpp"
#include "app/state_settings.hpp"

namespace desktop {

// ---- the shell's port ----

namespace {
// Not owned: nothing here deletes the port, so it must outlive its use or be replaced through
// set_port. Null until the first set_port.
std::atomic<DesktopPort*> g_port{nullptr};
}  // namespace

void set_port(DesktopPort* p) { g_port.store(p); }
DesktopPort* port() { return g_port.load(); }

// ---- the accelerator grammar ----

namespace {

// The name goes into the canonical text and the keysym into the GTK accelerator.
struct KeyInfo {
  std::string name;    // canonical spelling
  std::string keysym;  // X keysym name
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Aliases hold an index, not a pointer, because the vector moves its entries as it grows.
struct KeyTable {
  std::vector<KeyInfo> keys;
  std::unordered_map<std::string, std::size_t> by_alias;  // lower-case alias -> index

  // The index is taken before the push, so it is the place the new key will get. The name is used
  // for the alias map before it is moved away. If an alias is already taken, emplace keeps the
  // earlier key.
  void add(std::string name, std::string keysym, std::initializer_list<std::string_view> aliases = {}) {
    const std::size_t i = keys.size();
    by_alias.emplace(lower(name), i);
    for (auto a : aliases) by_alias.emplace(lower(a), i);
    keys.push_back({std::move(name), std::move(keysym)});
  }
};

const KeyTable& key_table() {
  static const KeyTable table = [] {
    KeyTable t;
    for (char c = 'A'; c <= 'Z'; ++c) {
      std::string name(1, c);
      std::string code = "Key" + name;
      // For the letter A: canonical name "A", keysym "a", found under "a" and "keya".
      t.add(name, std::string(1, static_cast<char>(std::tolower(c))), {code});
    }
    for (char c = '0'; c <= '9'; ++c) {
      std::string name(1, c);
      std::string code = "Digit" + name;
      t.add(name, name, {code});
    }
    for (int i = 1; i <= 24; ++i) {
      std::string name = "F" + std::to_string(i);
      t.add(name, name);
    }
    t.add("Space", "space");
    t.add("Enter", "Return", {"Return"});
    t.add("Tab", "Tab");
    t.add("Backspace", "BackSpace");
    t.add("Delete", "Delete", {"Del"});
    t.add("Escape", "Escape", {"Esc"});
    t.add("Insert", "Insert", {"Ins"});
    t.add("Home", "Home");
    t.add("End", "End");
    t.add("PageUp", "Page_Up", {"PgUp"});
    t.add("PageDown", "Page_Down", {"PgDn"});
    t.add("Up", "Up", {"ArrowUp"});
    t.add("Down", "Down", {"ArrowDown"});
    t.add("Left", "Left", {"ArrowLeft"});
    t.add("Right", "Right", {"ArrowRight"});
    t.add("Minus", "minus", {"-"});
    t.add("Equal", "equal", {"=", "Equals"});
    // There is no "+" alias as there is for the other signs: the parser splits at every "+", so
    // this key has to be written as "Plus".
    t.add("Plus", "plus");
    t.add("Comma", "comma", {","});
    t.add("Period", "period", {"."});
    t.add("Slash", "slash", {"/"});
    t.add("Backslash", "backslash", {"\\"});
    t.add("Semicolon", "semicolon", {";"});
    t.add("Quote", "apostrophe", {"'"});
    t.add("Backquote", "grave", {"`"});
    t.add("BracketLeft", "bracketleft", {"["});
    t.add("BracketRight", "bracketright", {"]"});
    for (char c = '0'; c <= '9'; ++c) {
      std::string digit(1, c);
      // The digit 5 gives "Numpad5" with keysym "KP_5", also accepted as "Num5"; the plain "5"
      // remains the key of the main row.
      t.add("Numpad" + digit, "KP_" + digit, {"Num" + digit});
    }
    t.add("NumpadAdd", "KP_Add");
    t.add("NumpadSubtract", "KP_Subtract");
    t.add("NumpadMultiply", "KP_Multiply");
    t.add("NumpadDivide", "KP_Divide");
    t.add("NumpadDecimal", "KP_Decimal");
    t.add("NumpadEnter", "KP_Enter");
    t.add("NumpadEqual", "KP_Equal");
    t.add("PrintScreen", "Print");
    t.add("ScrollLock", "Scroll_Lock");
    t.add("Pause", "Pause");
    t.add("CapsLock", "Caps_Lock");
    t.add("NumLock", "Num_Lock");
    t.add("ContextMenu", "Menu");
    t.add("MediaPlayPause", "XF86AudioPlay");
    t.add("MediaStop", "XF86AudioStop");
    t.add("MediaTrackNext", "XF86AudioNext");
    t.add("MediaTrackPrevious", "XF86AudioPrev");
    t.add("AudioVolumeUp", "XF86AudioRaiseVolume");
    t.add("AudioVolumeDown", "XF86AudioLowerVolume");
    t.add("AudioVolumeMute", "XF86AudioMute");
    return t;
  }();
  return table;
}

enum class Modifier { none, ctrl, alt, shift, super };

// Expects text already in lower case. The combined forms such as "cmdorctrl" mean Ctrl, while
// "cmd" alone means Super. Modifier::none tells the parser to look the word up as a key.
Modifier modifier_of(const std::string& low) {
  static const std::unordered_map<std::string, Modifier> mods = {
      {"ctrl", Modifier::ctrl},          {"control", Modifier::ctrl},
      {"cmdorctrl", Modifier::ctrl},     {"commandorcontrol", Modifier::ctrl},
      {"cmdorcontrol", Modifier::ctrl},  {"commandorctrl", Modifier::ctrl},
      {"alt", Modifier::alt},            {"option", Modifier::alt},
      {"shift", Modifier::shift},        {"super", Modifier::super},
      {"cmd", Modifier::super},          {"command", Modifier::super},
      {"meta", Modifier::super},         {"win", Modifier::super},
  };
  auto it = mods.find(low);
  return it == mods.end() ? Modifier::none : it->second;
}

// The fixed modifier order makes equal shortcuts read the same: "shift+ctrl+a" and
// "Control+Shift+KeyA" both become "Ctrl+Shift+A".
std::string canonical_text(const Shortcut& s) {
  std::string out;
  if (s.ctrl) out += "Ctrl+";
  if (s.alt) out += "Alt+";
  if (s.shift) out += "Shift+";
  if (s.super) out += "Super+";
  out += s.key;
  return out;
}

}  // namespace

// Splits at "+" and sorts each part into a modifier or the one key. Order, case and surrounding
// spaces don't matter, and a repeated modifier just sets its flag again. A key without modifiers,
// such as "F5", is accepted. Errors are texts for the log or the caller.
std::expected<Shortcut, std::string> parse_accelerator(std::string_view text) {
  // Checked apart from the loop only to give blank input its own message; the loop would call it
  // an empty part.
  if (trim(text).empty()) return std::unexpected(std::string("the accelerator is empty"));
  Shortcut s;
  std::optional<std::string> key_part;  // the key as written, for the error text
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    const std::string_view part = trim(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
    // Catches doubled, leading and trailing signs: "Ctrl++" splits into "Ctrl" and an empty part.
    if (part.empty()) return std::unexpected(std::string("an empty part between \"+\" signs"));
    const std::string low = lower(part);
    switch (modifier_of(low)) {
      case Modifier::ctrl: s.ctrl = true; break;
      case Modifier::alt: s.alt = true; break;
      case Modifier::shift: s.shift = true; break;
      case Modifier::super: s.super = true; break;
      case Modifier::none: {
        const auto& table = key_table();
        auto it = table.by_alias.find(low);
        // Checked before the test for a second key, so "A+foo" is reported as an unknown key and
        // not as two keys.
        if (it == table.by_alias.end()) return std::unexpected(fmtx::format("unknown key \"{}\"", part));
        if (key_part) {
          return std::unexpected(fmtx::format("more than one key (\"{}\" and \"{}\")", *key_part, part));
        }
        key_part = std::string(part);
        // Stores the table's spelling, so "esc" becomes "Escape", while key_part keeps what the
        // user typed.
        s.key = table.keys[it->second].name;
        break;
      }
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Reached by text such as "Ctrl+Shift", where every part was a modifier.
  if (!key_part) return std::unexpected(std::string("no key besides the modifiers"));
  s.text = canonical_text(s);
  return s;
}

// Never fails towards the caller. The fallback is dereferenced unchecked, so kFallbackHotkey must
// remain a text that parse_accelerator accepts.
Shortcut parse_hotkey(std::string_view text) {
  auto parsed = parse_accelerator(text);
  if (parsed) return std::move(*parsed);
  diag::linef("invalid hotkey \"{}\" ({}); falling back to {}", text, parsed.error(), kFallbackHotkey);
  return *parse_accelerator(kFallbackHotkey);
}

// Accepts canonical names and aliases in any case. A key outside the table is returned as given.
std::string keysym_name(std::string_view key) {
  const auto& table = key_table();
  auto it = table.by_alias.find(lower(key));
  return it == table.by_alias.end() ? std::string(key) : table.keys[it->second].keysym;
}

// Ctrl+Shift+A becomes "<Control><Shift>a"; the key is written as its keysym, not its canonical
// name.
std::string gtk_accelerator(const Shortcut& s) {
  std::string out;
  if (s.ctrl) out += "<Control>";
  if (s.alt) out += "<Alt>";
  if (s.shift) out += "<Shift>";
  if (s.super) out += "<Super>";
  out += keysym_name(s.key);
  return out;
}

// ---- registration ----

namespace {

std::mutex g_hotkey_m;
// The last shortcut the port accepted, or empty. Guarded by g_hotkey_m.
std::optional<Shortcut> g_held;

// Registers `next`, then drops the shortcut held before; on failure the old one stays.
void apply_shortcut(AppHandle& app, const std::string& text, std::string_view failure_template) {
  // Looking up the old shortcut, registering and storing are separate steps, so two calls must not
  // overlap; later changes therefore go through run_on_main.
  DesktopPort* p = port();
  if (!p) return;
  Shortcut next = parse_hotkey(text);
  std::optional<Shortcut> old;
  {
    // Held only for the copy, so the mutex is free while the port is called.
    std::lock_guard lock(g_hotkey_m);
    old = g_held;
  }
  // Without this return, the same shortcut would be registered again and then dropped by the
  // unregister call for the old one.
  if (old && *old == next) return;  // already the one we hold

  AppHandle* handle = &app;  // the application outlives every shortcut
  // The new shortcut comes first, so a refused one leaves the user with a working hotkey. The
  // handler captures its own copy of next, which is moved into g_held at the end.
  auto registered = p->register_shortcut(
      next, [handle, next](KeyState state) { on_shortcut_event(*handle, next, state); });
  if (!registered) {
    // The template is filled with two values, the requested text and the port's error, so it needs
    // two placeholders in that order.
    diag::linef(failure_template, text, registered.error());
    return;
  }
  if (old) (void)p->unregister_shortcut(*old);  // an error here changes nothing for the user
  std::lock_guard lock(g_hotkey_m);
  g_held = std::move(next);
}

}  // namespace

// Applies at once on the calling thread, unlike register_hotkey, which hands the work to
// run_on_main.
void register_hotkey_at_start(AppHandle& app, const std::string& stored_text) {
  apply_shortcut(app, stored_text, "failed to register global shortcut {}: {}");
}

void register_hotkey(AppHandle& app, const std::string& text) {
  AppHandle* handle = &app;
  // The text is captured by value, since the caller's string may be gone when the task runs.
  app.run_on_main([handle, text] { apply_shortcut(*handle, text, "failed to register hotkey {}: {}"); });
}

std::optional<Shortcut> registered_hotkey() {
  std::lock_guard lock(g_hotkey_m);
  return g_held;
}

// Only forgets the record; the port is not told. The next registration then neither stops early as
// already held nor unregisters an old shortcut.
void reset_hotkey_state() {
  std::lock_guard lock(g_hotkey_m);
  g_held.reset();
}

// ---- events ----

void on_shortcut_event(AppHandle& app, const Shortcut&, KeyState state) {
  // Releases are dropped, so pressing and letting go counts as one toggle.
  if (state != KeyState::pressed) return;
  toggle_from_hotkey(app);
}

void toggle_from_hotkey(AppHandle& app) {
  // The shared pointer keeps the state alive during the check. If there is no state yet, the user
  // is treated as signed out.
  std::shared_ptr<AppState> state = app.state();
  if (state && state->auth.state.is_signed_in()) {
    (void)app.emit("hotkey:toggle", "null");
    return;
  }
  show_main_window(app);
}

void show_main_window(AppHandle& app) { app.show_main_window(); }

// The second start's arguments and working folder are ignored; it just brings up the window of the
// running program.
void on_second_instance(AppHandle& app, const std::vector<std::string>&, const std::filesystem::path&) {
  show_main_window(app);
}

// ---- the desktop's settings pages ----

namespace {

enum class SettingsPage { microphone, notifications };

using Argv = std::vector<std::string>;

// stat follows links, so a link to a program counts. The regular-file test is needed because
// folders usually carry the execute bit too.
bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Searches PATH in order. For "/usr/bin::bin:/opt" it looks in "/usr/bin" and "/opt" and skips the
// empty and the relative entry.
std::optional<std::filesystem::path> find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {  // relative entries would depend on our working folder
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// The settings programs that can show `page`, the running desktop's first.
std::vector<Argv> settings_candidates(SettingsPage page) {
  const bool mic = page == SettingsPage::microphone;
  // Each desktop lists its programs in the order they are tried; KDE has two because the program
  // goes by either name.
  const std::vector<std::pair<std::string, std::vector<Argv>>> by_desktop = {
      {"gnome", {mic ? Argv{"gnome-control-center", "sound"} : Argv{"gnome-control-center", "notifications"}}},
      {"kde",
       {mic ? Argv{"systemsettings", "kcm_pulseaudio"} : Argv{"systemsettings", "kcm_notifications"},
        mic ? Argv{"systemsettings5", "kcm_pulseaudio"} : Argv{"systemsettings5", "kcm_notifications"}}},
      {"x-cinnamon", {mic ? Argv{"cinnamon-settings", "sound"} : Argv{"cinnamon-settings", "notifications"}}},
      {"xfce", {mic ? Argv{"pavucontrol", "--tab=4"} : Argv{"xfce4-notifyd-config"}}},
  };
  std::vector<Argv> out;
  if (const char* current = std::getenv("XDG_CURRENT_DESKTOP")) {
    // A colon-separated list such as "ubuntu:GNOME".
    std::string_view rest(current);
    while (true) {
      const std::size_t colon = rest.find(':');
      const std::string name = lower(trim(rest.substr(0, colon)));
      for (const auto& [desktop, argvs] : by_desktop) {
        // Unity and Budgie have no entry of their own and use the GNOME programs.
        const bool match = name == desktop || (desktop == "gnome" && (name == "unity" || name == "budgie"));
        if (match) out.insert(out.end(), argvs.begin(), argvs.end());
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Every entry is appended again as a fallback for an unknown desktop or a missing program.
  // Repeats do no harm, as the search stops at the first program found. It also means the list is
  // never empty, which open_system_settings relies on when it takes the front.
  for (const auto& [desktop, argvs] : by_desktop) out.insert(out.end(), argvs.begin(), argvs.end());
  return out;
}

}  // namespace

// The address only selects a page and must match exactly; no part of it enters the command that is
// started. Success means the program was started, not that the page appeared.
std::expected<void, std::string> open_system_settings(std::string_view address) {
  SettingsPage page;
  if (address == "ms-settings:privacy-microphone") {
    page = SettingsPage::microphone;
  } else if (address == "ms-settings:notifications") {
    page = SettingsPage::notifications;
  } else {
    return std::unexpected(std::string("failed to open settings: no settings page for this address"));
  }
  const std::vector<Argv> candidates = settings_candidates(page);
  Argv argv = candidates.front();  // when none is installed, starting it reports why
  for (const auto& c : candidates) {
    if (auto found = find_in_path(c.front())) {
      argv = c;
      // Replaces the bare name with the path just checked, so that very file is started instead of
      // the result of another search.
      argv.front() = found->string();
      break;
    }
  }
  if (auto started = platform::spawn_detached(argv); !started) {
    return std::unexpected(fmtx::format("failed to open settings: {}", started.error()));
  }
  return {};
}

// ---- the notification script ----

std::string applescript_quote(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; each escaped character makes the string longer than
  // this.
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    // Backslashes and quotes are escaped so the text cannot end the literal early. Line breaks are
    // flattened: "a\r\nb" becomes "a b".
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out.push_back(' '); break;
      case '\r': break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::expected<void, std::string> native_notify(const std::string& title, const std::string& body) {
  // Both texts pass through applescript_quote, so the script sees them as plain string literals
  // whatever they contain.
  const std::string script =
      "display notification " + applescript_quote(body) + " with title " + applescript_quote(title);
  platform::SpawnOptions options;
  options.argv = {"osascript", "-e", script};
  options.kill_on_drop = true;
  auto child = platform::spawn(options);
  if (!child) return std::unexpected(fmtx::format("osascript failed: {}", child.error()));
  // This runs on the main thread: a script runner that hangs must not freeze the window.
  auto ended = child->wait(std::chrono::seconds(10));
  // The wait itself worked but the process had not ended after ten seconds, so it is killed, with
  // one more second allowed for that. The result stays a success: only a failed start is returned
  // as an error.
  if (ended && !*ended) (void)child->kill_and_wait(std::chrono::seconds(1));
  return {};
}

// ---- commands and hooks ----

void install_settings_hook() {
  // Sets just the hotkey entry and leaves the other hooks as they are. It has to run before a
  // settings change can reach register_hotkey.
  state::update_settings_hooks([](state::SettingsHooks& hooks) {
    hooks.register_hotkey = [](AppHandle& app, const std::string& text) { register_hotkey(app, text); };
  });
}

}  // namespace desktop
