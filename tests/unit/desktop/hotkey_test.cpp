/*
 * Tests the global shortcut from its text form to what a press does. Accelerator texts are parsed
 * into a canonical spelling, which is the key the fake port stores, so expectations on the port
 * use that spelling even when the test passes in another one. Registration tests then check which
 * shortcut is held after start-up, after a change and after a refusal. The last tests send key,
 * tray menu and second-instance events and count the emitted events and window shows on the fake
 * app.
 */
#include <gtest/gtest.h>

#include "desktop/desktop.hpp"
#include "fake_port.hpp"
#include "platform/log.hpp"
#include "support/temp_dir.hpp"
#include "desktop/tray.hpp"

namespace {

using desktop::KeyState;

TEST(ParseAccelerator, AcceptedTexts) {
  // The canonical text has a fixed modifier order of Ctrl, Alt, Shift, Super, whatever order was
  // typed: " Shift + Alt + Ctrl + F5 " becomes "Ctrl+Alt+Shift+F5". Aliases and repeats merge, so
  // four names for Super give one "Super". The GTK form is built from the parsed shortcut, not
  // from the typed text.
  struct Row {
    const char* text;
    const char* canonical;
    const char* gtk;
  } rows[] = {
      {"Alt+Space", "Alt+Space", "<Alt>space"},
      {"Ctrl+Alt+Space", "Ctrl+Alt+Space", "<Control><Alt>space"},
      {"ctrl+alt+space", "Ctrl+Alt+Space", "<Control><Alt>space"},
      {" Shift + Alt + Ctrl + F5 ", "Ctrl+Alt+Shift+F5", "<Control><Alt><Shift>F5"},
      // What the page's shortcut field records: modifiers, then the physical key code.
      {"Cmd+Ctrl+Alt+Shift+KeyD", "Ctrl+Alt+Shift+Super+D", "<Control><Alt><Shift><Super>d"},
      {"Ctrl+Digit1", "Ctrl+1", "<Control>1"},
      {"Alt+ArrowUp", "Alt+Up", "<Alt>Up"},
      {"CmdOrCtrl+Shift+Z", "Ctrl+Shift+Z", "<Control><Shift>z"},
      {"CommandOrControl+Enter", "Ctrl+Enter", "<Control>Return"},
      {"Option+Return", "Alt+Enter", "<Alt>Return"},
      {"Super+Meta+Win+Command+Esc", "Super+Escape", "<Super>Escape"},
      {"Control+Alt+Ctrl+Semicolon", "Ctrl+Alt+Semicolon", "<Control><Alt>semicolon"},
      {"Ctrl+,", "Ctrl+Comma", "<Control>comma"},
      {"Alt+`", "Alt+Backquote", "<Alt>grave"},
      {"Ctrl+Plus", "Ctrl+Plus", "<Control>plus"},
      {"Ctrl+NumpadAdd", "Ctrl+NumpadAdd", "<Control>KP_Add"},
      {"F24", "F24", "F24"},
      {"MediaPlayPause", "MediaPlayPause", "XF86AudioPlay"},
      {"Shift+PageDown", "Shift+PageDown", "<Shift>Page_Down"},
  };
  for (const auto& r : rows) {
    auto s = desktop::parse_accelerator(r.text);
    ASSERT_TRUE(s) << r.text << ": " << s.error();
    EXPECT_EQ(s->text, r.canonical) << r.text;
    EXPECT_EQ(desktop::gtk_accelerator(*s), r.gtk) << r.text;
  }
}

TEST(ParseAccelerator, RefusedTextsSayWhy) {
  // "+" is purely a separator, so "Ctrl++" splits into "Ctrl" and two empty parts and is refused;
  // the plus key has to be written "Plus". A word that is not a known modifier is reported as an
  // unknown key, as with "Hyper". Blank text has its own message.
  struct Row {
    const char* text;
    const char* error;
  } rows[] = {
      {"", "the accelerator is empty"},
      {"   ", "the accelerator is empty"},
      {"Ctrl+Nope", "unknown key \"Nope\""},
      {"Hyper+A", "unknown key \"Hyper\""},
      {"F25", "unknown key \"F25\""},
      {"Ctrl+Alt", "no key besides the modifiers"},
      {"Ctrl+A+B", "more than one key (\"A\" and \"B\")"},
      {"Ctrl++", "an empty part between \"+\" signs"},
      {"+A", "an empty part between \"+\" signs"},
      {"Ctrl+ +A", "an empty part between \"+\" signs"},
  };
  for (const auto& r : rows) {
    auto s = desktop::parse_accelerator(r.text);
    // The assertion has to stop the test here, because reading `error()` of a successful result is
    // undefined.
    ASSERT_FALSE(s) << r.text;
    EXPECT_EQ(s.error(), r.error) << r.text;
  }
}

TEST(ParseHotkey, InvalidTextFallsBackToAltSpaceWithOneLogLine) {
  diag::Capture cap;
  // `parse_hotkey` returns a usable shortcut even for bad text, so its callers need no error path;
  // the log line is the sign that the fallback was taken.
  desktop::Shortcut s = desktop::parse_hotkey("Ctrl+Nope");
  EXPECT_EQ(s.text, "Alt+Space");
  EXPECT_TRUE(s.alt);
  EXPECT_FALSE(s.ctrl);
  EXPECT_EQ(cap.lines(),
            std::vector<std::string>{"invalid hotkey \"Ctrl+Nope\" (unknown key \"Nope\"); falling back to Alt+Space"});

  // Emptied so that the next check shows a valid text logs nothing of its own.
  cap.clear();
  EXPECT_EQ(desktop::parse_hotkey("Ctrl+Alt+Space").text, "Ctrl+Alt+Space");
  EXPECT_TRUE(cap.lines().empty());
}

class HotkeyTest : public PortTest {};

TEST_F(HotkeyTest, StartUpRegistersTheStoredShortcut) {
  diag::Capture cap;
  desktop::register_hotkey_at_start(app_, "Ctrl+Alt+Space");
  EXPECT_EQ(port_.held_texts(), std::set<std::string>{"Ctrl+Alt+Space"});
  // Must hold before the next line dereferences the optional.
  ASSERT_TRUE(desktop::registered_hotkey());
  EXPECT_EQ(desktop::registered_hotkey()->text, "Ctrl+Alt+Space");
  EXPECT_TRUE(cap.lines().empty());
}

TEST_F(HotkeyTest, StartUpWithAnInvalidTextRegistersAltSpace) {
  diag::Capture cap;
  desktop::register_hotkey_at_start(app_, "Ctrl+Nope");
  EXPECT_EQ(port_.held_texts(), std::set<std::string>{"Alt+Space"});
  EXPECT_EQ(cap.count("invalid hotkey \"Ctrl+Nope\""), 1u);
}

TEST_F(HotkeyTest, StartUpFailureIsLoggedWithTheStoredText) {
  // The port is asked with the canonical text, so that is the spelling to block, while the log
  // line keeps the stored one: "ctrl+alt+space" is refused as "Ctrl+Alt+Space" but logged in lower
  // case.
  port_.taken = {"Ctrl+Alt+Space"};
  diag::Capture cap;
  desktop::register_hotkey_at_start(app_, "ctrl+alt+space");
  EXPECT_TRUE(port_.held_texts().empty());
  EXPECT_FALSE(desktop::registered_hotkey());
  EXPECT_EQ(cap.lines(), std::vector<std::string>{
                             "failed to register global shortcut ctrl+alt+space: the shortcut is held by another program"});
}

TEST_F(HotkeyTest, ChangeRegistersTheNewShortcutThenDropsTheOld) {
  desktop::register_hotkey_at_start(app_, "Ctrl+Alt+Space");
  // Drops the start-up registration from the log, so the comparison below covers the change alone.
  port_.calls.clear();
  desktop::register_hotkey(app_, "Ctrl+Shift+KeyD");
  // The order matters: the old shortcut is released after the new one is accepted, so a refusal
  // cannot leave the user without any shortcut.
  EXPECT_EQ(port_.calls, (std::vector<std::string>{"register Ctrl+Shift+D", "unregister Ctrl+Alt+Space"}));
  EXPECT_EQ(port_.held_texts(), std::set<std::string>{"Ctrl+Shift+D"});
  EXPECT_EQ(desktop::registered_hotkey()->text, "Ctrl+Shift+D");
}

TEST_F(HotkeyTest, ShortcutHeldElsewhereKeepsTheOldOne) {
  desktop::register_hotkey_at_start(app_, "Ctrl+Alt+Space");
  // Blocks the new shortcut after the start-up one is already held, so the change fails at its
  // first step and no unregister follows.
  port_.taken = {"Super+L"};
  diag::Capture cap;
  desktop::register_hotkey(app_, "Super+L");
  EXPECT_EQ(cap.lines(),
            std::vector<std::string>{"failed to register hotkey Super+L: the shortcut is held by another program"});
  EXPECT_EQ(port_.held_texts(), std::set<std::string>{"Ctrl+Alt+Space"});
  EXPECT_EQ(desktop::registered_hotkey()->text, "Ctrl+Alt+Space");

  // The old shortcut still works.
  auto state = make_state(AuthSignedIn{"ada@example.com", false});
  // The state is installed after the shortcut was registered, and the press still finds it, so the
  // handler looks the state up when the key is pressed.
  app_.manage(state);
  port_.press("Ctrl+Alt+Space", KeyState::pressed);
  EXPECT_EQ(app_.events().size(), 1u);

  // And a later change to a free shortcut replaces it.
  desktop::register_hotkey(app_, "Alt+F9");
  // `taken` still blocks Super+L here; the earlier refusal leaves nothing behind that would stop
  // another change.
  EXPECT_EQ(port_.held_texts(), std::set<std::string>{"Alt+F9"});
}

TEST_F(HotkeyTest, SameShortcutInOtherSpellingIsLeftAlone) {
  desktop::register_hotkey_at_start(app_, "Ctrl+Alt+Space");
  port_.calls.clear();
  // Compared in canonical form, this equals the current shortcut. Registering it again would be
  // refused as "already registered", since the old one is dropped last, so the change has to be
  // recognised as none before the port is called.
  desktop::register_hotkey(app_, "control+ALT+space");
  EXPECT_TRUE(port_.calls.empty());
  EXPECT_EQ(port_.held_texts(), std::set<std::string>{"Ctrl+Alt+Space"});
}

TEST_F(HotkeyTest, ChangeAfterAFailedStartRegisters) {
  port_.taken = {"Ctrl+Alt+Space"};
  desktop::register_hotkey_at_start(app_, "Ctrl+Alt+Space");
  // The failed start left no registered shortcut, so this change has no old one to release.
  desktop::register_hotkey(app_, "Alt+Space");
  EXPECT_EQ(port_.held_texts(), std::set<std::string>{"Alt+Space"});
}

TEST_F(HotkeyTest, WithoutAShellNothingHappens) {
  // Undoes what SetUp installed. Both calls must then return without logging and without recording
  // a shortcut as registered.
  desktop::set_port(nullptr);
  diag::Capture cap;
  desktop::register_hotkey_at_start(app_, "Ctrl+Alt+Space");
  desktop::register_hotkey(app_, "Alt+Space");
  EXPECT_FALSE(desktop::registered_hotkey());
  EXPECT_TRUE(port_.calls.empty());
  EXPECT_TRUE(cap.lines().empty());
}

TEST_F(HotkeyTest, TheChangeRunsOnTheMainThread) {
  // A handle whose main loop has not run yet: nothing touches the port until it does.
  struct DeferredApp : FakeApp {
    // Queues the work in place of running it, which lets the test look at the port between the
    // request and its execution.
    void run_on_main(std::function<void()> fn) override { posted.push_back(std::move(fn)); }
    std::vector<std::function<void()>> posted;
  } app;
  desktop::register_hotkey(app, "Alt+F2");
  EXPECT_TRUE(port_.calls.empty());
  ASSERT_EQ(app.posted.size(), 1u);
  // Plays the part of the main loop by running the one queued task.
  app.posted.front()();
  EXPECT_EQ(port_.held_texts(), std::set<std::string>{"Alt+F2"});
}

TEST_F(HotkeyTest, PressWhileSignedInEmitsOneToggleAndReleaseNothing) {
  app_.manage(make_state(AuthSignedIn{"ada@example.com", true}));
  desktop::register_hotkey_at_start(app_, "Ctrl+Alt+Space");
  port_.press("Ctrl+Alt+Space", KeyState::pressed);
  port_.press("Ctrl+Alt+Space", KeyState::released);
  // The payload is the JSON text "null". One entry after both a press and a release shows that the
  // release is ignored.
  EXPECT_EQ(app_.events(), (std::vector<std::pair<std::string, std::string>>{{"hotkey:toggle", "null"}}));
  EXPECT_EQ(app_.shown, 0);
}

TEST_F(HotkeyTest, PressWhileNotSignedInShowsTheWindow) {
  struct Row {
    const char* name;
    std::optional<AuthStatus> auth;  // none: before the application state exists
  } rows[] = {
      {"no state yet", std::nullopt},
      {"checking", AuthStatus{AuthChecking{}}},
      {"signed out", AuthStatus{AuthSignedOut{}}},
      {"offline", AuthStatus{AuthOffline{}}},
  };
  // Registered just to obtain a Shortcut to pass on. The events below go straight to
  // `on_shortcut_event`, with a fresh app per row so that its counters start at zero.
  desktop::register_hotkey_at_start(app_, "Alt+Space");
  for (const auto& r : rows) {
    FakeApp app;
    // The first row skips this, leaving the app without any state, which must be treated like not
    // being signed in.
    if (r.auth) app.manage(make_state(*r.auth));
    desktop::on_shortcut_event(app, *desktop::registered_hotkey(), KeyState::pressed);
    desktop::on_shortcut_event(app, *desktop::registered_hotkey(), KeyState::released);
    EXPECT_TRUE(app.events().empty()) << r.name;
    // A count of 1 after press and release means that only the press shows the window.
    EXPECT_EQ(app.shown, 1) << r.name;
  }
}

TEST_F(HotkeyTest, TrayMenuEvents) {
  app_.manage(make_state(AuthSignedIn{"ada@example.com", false}));
  tray::on_menu_event(app_, "toggle");
  EXPECT_EQ(app_.events().size(), 1u);
  EXPECT_EQ(app_.shown, 0);
  tray::on_menu_event(app_, "show");
  EXPECT_EQ(app_.shown, 1);
  // Neither "quit" nor an empty id is acted on by this handler, so both counters must stay where
  // the two earlier events left them.
  tray::on_menu_event(app_, "quit");
  tray::on_menu_event(app_, "");
  EXPECT_EQ(app_.events().size(), 1u);
  EXPECT_EQ(app_.shown, 1);

  FakeApp signed_out;
  signed_out.manage(make_state(AuthSignedOut{}));
  // The toggle entry follows the same rule as the shortcut: without a signed-in user it shows the
  // window and emits nothing.
  tray::on_menu_event(signed_out, "toggle");
  EXPECT_TRUE(signed_out.events().empty());
  EXPECT_EQ(signed_out.shown, 1);
}

TEST_F(HotkeyTest, SecondInstanceShowsTheWindowWhateverItsArguments) {
  desktop::on_second_instance(app_, {"talvex", "--minimized"}, "/tmp");
  // "--minimized" must not hide the window or keep it from being shown.
  EXPECT_EQ(app_.shown, 1);
  EXPECT_EQ(app_.hidden, 0);
}

}  // namespace
