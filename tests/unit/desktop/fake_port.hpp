/*
 * Stands in for the desktop shell in tests. Requests are logged in `calls`, accepted shortcuts are
 * kept with their handlers, and the test later fires those handlers through `press` or runs the
 * stored tray handler itself. Setting `taken` or `tray_error` beforehand makes the matching
 * request fail. The fixture installs the port before the test body and removes it afterwards, so
 * the code under test reaches it through the global port pointer.
 */
#pragma once
// A DesktopPort that records what the desktop code asks of the shell, with shortcuts that can be made
// unavailable ("held by another program") and pressed by the test.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "desktop/desktop.hpp"
#include "desktop/port.hpp"
#include "app/state.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

class FakePort : public desktop::DesktopPort {
 public:
  std::expected<void, std::string> register_shortcut(const desktop::Shortcut& s,
                                                     std::function<void(desktop::KeyState)> handler) override {
    std::lock_guard lock(m_);
    calls.push_back("register " + s.text);
    // Refusals come after the call is logged, so a failed attempt still shows up in `calls`.
    if (taken.count(s.text)) return std::unexpected(std::string("the shortcut is held by another program"));
    if (held.count(s.text)) return std::unexpected(std::string("already registered"));
    held[s.text] = std::move(handler);
    return {};
  }
  std::expected<void, std::string> unregister_shortcut(const desktop::Shortcut& s) override {
    std::lock_guard lock(m_);
    calls.push_back("unregister " + s.text);
    // `erase` returns the number of entries removed, so 0 means the text was not held.
    if (!held.erase(s.text)) return std::unexpected(std::string("not registered"));
    return {};
  }
  std::expected<void, std::string> create_tray(const std::string& id, const desktop::RgbaImage& icon,
                                               const std::string& tooltip,
                                               const std::vector<desktop::TrayMenuItem>& menu,
                                               std::function<void(const std::string&)> on_menu) override {
    std::lock_guard lock(m_);
    calls.push_back("create_tray " + id);
    // A refused tray leaves the recorded fields as they were; an empty `tray_error` means success.
    if (!tray_error.empty()) return std::unexpected(tray_error);
    tray_id = id;
    tray_tooltip = tooltip;
    tray_menu = menu;
    tray_icons.push_back(icon);
    menu_handler = std::move(on_menu);
    return {};
  }
  void set_tray_icon(const std::string& id, const desktop::RgbaImage& icon) override {
    std::lock_guard lock(m_);
    calls.push_back("set_tray_icon " + id);
    tray_icons.push_back(icon);
  }

  // Presses (and releases) a held shortcut as the key grabber would.
  void press(const std::string& text, desktop::KeyState state) {
    // The handler is copied under the lock and run after its release. A handler that registers or
    // unregisters a shortcut would otherwise lock the same non-recursive mutex twice, and the copy
    // also survives its own entry being erased.
    std::function<void(desktop::KeyState)> h;
    {
      std::lock_guard lock(m_);
      auto it = held.find(text);
      if (it == held.end()) return;
      h = it->second;
    }
    h(state);
  }

  std::set<std::string> held_texts() const {
    std::lock_guard lock(m_);
    std::set<std::string> out;
    for (const auto& [t, h] : held) out.insert(t);
    return out;
  }

  std::set<std::string> taken;
  std::string tray_error;
  std::vector<std::string> calls;
  std::map<std::string, std::function<void(desktop::KeyState)>> held;
  std::string tray_id, tray_tooltip;
  std::vector<desktop::TrayMenuItem> tray_menu;
  std::vector<desktop::RgbaImage> tray_icons;
  std::function<void(const std::string&)> menu_handler;

 private:
  // Mutable so that the const `held_texts` can lock it.
  mutable std::mutex m_;
};

// Installs a FakePort as the shell's port for one test and forgets the shortcut state around it.
class PortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop::reset_hotkey_state();
    desktop::set_port(&port_);
  }
  void TearDown() override {
    // `port_` is destroyed after TearDown, so the global pointer has to be cleared while the port
    // still exists.
    desktop::set_port(nullptr);
    desktop::reset_hotkey_state();
  }

  std::shared_ptr<AppState> make_state(AuthStatus auth) {
    auto s = AppState::create(nullptr, nullptr, Settings{}, tmp_.path());
    s->auth.state.replace(std::move(auth));
    return s;
  }

  TempDir tmp_;
  FakePort port_;
  FakeApp app_;
};
