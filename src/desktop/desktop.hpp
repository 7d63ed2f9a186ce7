#pragma once
// The program's presence on the desktop outside its page: the global record/stop shortcut, showing the
// window "main", the hand-over from a second launch, the desktop's settings pages and the notification
// script helper. The shell's back ends sit behind desktop_port.hpp; nothing here touches GTK.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/port.hpp"

class AppHandle;

namespace desktop {

// The shortcut used when the stored text does not parse.
inline constexpr std::string_view kFallbackHotkey = "Alt+Space";

// The accelerator grammar: modifiers and exactly one key joined by "+", case-insensitive, blanks around each
// part ignored ("Ctrl+Alt+Space", "cmd+shift+KeyD").
//   modifiers  Ctrl, Control; Alt, Option; Shift; Super, Cmd, Command, Meta, Win;
//              CmdOrCtrl, CommandOrControl, CmdOrControl, CommandOrCtrl (Ctrl here)
//   keys       A-Z (also KeyA-KeyZ), 0-9 (also Digit0-Digit9), F1-F24, Space, Enter (Return), Tab,
//              Backspace, Delete (Del), Escape (Esc), Insert, Home, End, PageUp, PageDown,
//              Up/Down/Left/Right (also ArrowUp...), the punctuation keys by name or character
//              (Minus -, Equal =, Comma ",", Period ., Slash /, Backslash \, Semicolon ;, Quote ',
//              Backquote `, BracketLeft [, BracketRight ]), Plus, Numpad0-Numpad9, NumpadAdd,
//              NumpadSubtract, NumpadMultiply, NumpadDivide, NumpadDecimal, NumpadEnter, PrintScreen,
//              ScrollLock, Pause, CapsLock, NumLock, ContextMenu, and the media keys MediaPlayPause,
//              MediaStop, MediaTrackNext, MediaTrackPrevious, AudioVolumeUp, AudioVolumeDown,
//              AudioVolumeMute.
// The page records shortcuts as modifiers plus the key's physical code ("Ctrl+Alt+KeyD"), which this
// grammar reads. The canonical text puts the modifiers in the order Ctrl, Alt, Shift, Super and spells the
// key as `Shortcut::key` does ("Ctrl+Alt+D"). A repeated modifier counts once.
std::expected<Shortcut, std::string> parse_accelerator(std::string_view text);

// parse_accelerator that never fails: an unparsable text writes
//   invalid hotkey "{text}" ({error}); falling back to Alt+Space
// and answers Alt+Space.
Shortcut parse_hotkey(std::string_view text);

// The X keysym name of a parsed key ("Space" -> "space", "D" -> "d", "Enter" -> "Return",
// "AudioVolumeUp" -> "XF86AudioRaiseVolume"), for the shell's key grabber.
std::string keysym_name(std::string_view key);
// The shortcut in GTK accelerator form ("<Control><Alt>space").
std::string gtk_accelerator(const Shortcut& shortcut);

// The start-up registration: parses the stored text and registers it; a failure writes
//   failed to register global shortcut {stored text}: {error}
// and the program goes on without a shortcut. Call on the main thread. Without a shell port: nothing.
void register_hotkey_at_start(AppHandle& app, const std::string& stored_text);

// A changed hotkey setting (called from update_settings on a runtime worker). The work is handed to the
// main thread and this returns at once. There the new shortcut is registered first and only then the old
// one dropped, so a shortcut that cannot be had (another program holds it) leaves the previous one working;
// the failure still writes
//   failed to register hotkey {text}: {error}
void register_hotkey(AppHandle& app, const std::string& text);

// The shortcut this program holds now, if any.
std::optional<Shortcut> registered_hotkey();

// Forgets the held shortcut without calling the port (tests, and a shell going away).
void reset_hotkey_state();

// The global shortcut's key handler: a press toggles, a release is ignored.
void on_shortcut_event(AppHandle& app, const Shortcut& shortcut, KeyState state);

// Signed in: emits "hotkey:toggle" (no payload) for the page to start or stop a recording. Otherwise (also
// before the application state exists): shows the window so that the user sees the sign-in screen.
void toggle_from_hotkey(AppHandle& app);

// Shows the window "main" and gives it the focus; errors are ignored.
void show_main_window(AppHandle& app);

// A second launch hands over to this instance: its arguments and working folder are ignored and the window
// is shown (so "--minimized" has effect only at the first launch).
void on_second_instance(AppHandle& app, const std::vector<std::string>& args, const std::filesystem::path& cwd);

// Opens the desktop's settings application on the page named by a settings address
// ("ms-settings:privacy-microphone": sound input, "ms-settings:notifications": notifications), without a
// shell and without waiting for it. The settings program is picked from $XDG_CURRENT_DESKTOP among those
// found in $PATH (GNOME's gnome-control-center when none is recognised). Failure:
//   failed to open settings: {system error}
std::expected<void, std::string> open_system_settings(std::string_view address);

// The text as an AppleScript string literal: between double quotes, backslash and double quote escaped,
// a line feed turned into a space, a carriage return dropped, everything else unchanged.
std::string applescript_quote(std::string_view text);

// Runs osascript with the notification script and waits for it (at most 10 s, then it is killed); its output
// and exit status are discarded. Not starting: "osascript failed: {system error}" (always the case here,
// where no osascript exists).
std::expected<void, std::string> native_notify(const std::string& title, const std::string& body);

// Gives the settings update its register_hotkey step (the other steps are left as they are).
void install_settings_hook();

}  // namespace desktop
