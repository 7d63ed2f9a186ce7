#pragma once
// What the desktop integration (tray, global shortcut, system helpers) needs from the shell's back ends.
// The GTK shell implements it with AppIndicator and an X11 key grab; tests use a recording fake.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace desktop {

// A parsed accelerator: modifiers and one key ("Ctrl+Alt+Space"). `text` is the canonical form.
struct Shortcut {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool super = false;
  std::string key;   // the key's name as the accelerator grammar spells it ("Space", "A", "F5", ...)
  std::string text;  // canonical accelerator text
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

enum class KeyState { pressed, released };

// 44 x 44 pixels of 8-bit RGBA, rows top to bottom.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

struct TrayMenuItem {
  enum class Kind { normal, separator, quit };
  Kind kind = Kind::normal;
  std::string id;
  std::string text;
  std::string accelerator;  // shown beside the text; empty for none
};

class DesktopPort {
 public:
  virtual ~DesktopPort() = default;

  // Global shortcuts. The handler runs on the main thread.
  virtual std::expected<void, std::string> register_shortcut(const Shortcut& shortcut,
                                                             std::function<void(KeyState)> handler) = 0;
  virtual std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut) = 0;

  // The tray icon; menu events (item ids) arrive on the main thread. The quit item ends the program.
  virtual std::expected<void, std::string> create_tray(const std::string& id, const RgbaImage& icon,
                                                       const std::string& tooltip,
                                                       const std::vector<TrayMenuItem>& menu,
                                                       std::function<void(const std::string& item_id)> on_menu) = 0;
  // Changes the icon of a tray icon made by create_tray (from any thread; the shell forwards it to the
  // main thread). Unknown ids are ignored.
  virtual void set_tray_icon(const std::string& id, const RgbaImage& icon) = 0;
};

// The port of the running shell (set once by the shell before the setup hook runs; null without one).
void set_port(DesktopPort* port);
DesktopPort* port();

}  // namespace desktop
