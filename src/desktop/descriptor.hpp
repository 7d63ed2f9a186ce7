#pragma once
// The program's compiled-in description of itself: identity, the one window, the page's content security
// policy, icons, sidecars, and the grant that decides which plug-in commands the page may send. Constant
// data, built once at start-up and only read afterwards (from any thread).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/port.hpp"

namespace descriptor {

// The page is served from this scheme and host; commands travel through the web view's script message
// handler, the raw-bytes command through the "ipc" scheme.
inline constexpr std::string_view kPageScheme = "talvex";
inline constexpr std::string_view kPageOrigin = "talvex://localhost";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kMainWindow = "main";

struct Version {
  int major = 0;
  int minor = 0;
  int patch = 0;
  std::string text() const;
};

struct Identity {
  std::string product_name;  // also the window title and the package name
  Version version;
  std::string identifier;    // names the data folder and the credential-store service
  std::string description;
  std::string program_name;  // the executable
  std::string company;
};

struct WindowConfig {
  std::string label;
  std::string url;  // a file of the embedded front end
  std::string title;
  int width = 0;
  int height = 0;
  bool create = true, visible = true, focus = true, focusable = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true, decorations = true,
       shadow = true;
  bool drag_drop_enabled = true;
  bool center = false, fullscreen = false, maximized = false, transparent = false, always_on_top = false,
       always_on_bottom = false, visible_on_all_workspaces = false, content_protected = false,
       skip_taskbar = false;
  bool incognito = false, zoom_hotkeys_enabled = false, browser_extensions_enabled = false,
       javascript_disabled = false;
};

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

// One entry of the page's grant: a plug-in ("clipboard-manager", or a core part by its short name such as
// "event"), one of its commands, and the permission that grants it.
struct GrantEntry {
  std::string plugin;
  std::string command;
  std::string permission;
};

struct GeneratedContext {
  Identity identity;
  std::vector<WindowConfig> windows;
  std::string frontend_dist;  // where the build takes the page from
  std::string dev_url;        // development builds only; never contacted by a release build
  std::vector<CspDirective> csp;
  std::string page_script_hash;  // "'sha256-<base64>'" of the page script; empty when there is none
  std::vector<std::string> bundle_icons;
  std::vector<std::string> sidecars;
  std::vector<std::string> opener_scope;  // URL patterns that open_url may open, in order
  std::vector<GrantEntry> grant;          // the 112 entries (109 distinct commands)
  std::vector<std::string> grant_windows;  // window labels the grant applies to
};

// The descriptor, with the page script hash made at build time (embedded::page_script_hash()).
GeneratedContext make_context(std::string_view page_script_hash);

// The Content-Security-Policy header value: the directives in order as "name src src", joined by "; ",
// with the page script hash and the page's own inline-script hashes appended to script-src.
std::string csp_header(const GeneratedContext& context, std::span<const std::string> page_hashes = {});

// Whether the page may send `command` ("plugin:<plugin>|<command>"): only granted commands, only from the
// window "main", and only while it shows the program's own embedded page. Everything else is refused.
bool is_plugin_command_allowed(std::string_view window_label, bool origin_is_embedded, std::string_view command);
bool is_plugin_command_allowed(const GeneratedContext& context, std::string_view window_label,
                               bool origin_is_embedded, std::string_view command);

// The distinct granted commands as "plugin:<plugin>|<command>", sorted.
std::vector<std::string> granted_commands(const GeneratedContext& context);

// Whether open_url may open `url`: it must match one of "mailto:*", "tel:*", "http://*", "https://*", in this
// order (the scheme compared without regard to case, as a URL parser would normalise it).
bool opener_url_allowed(std::string_view url);
bool opener_url_allowed(const GeneratedContext& context, std::string_view url);

// "*" matches any run of characters, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

// The default window icon: 32 x 32 pixels of 8-bit RGBA, rows top to bottom, and its PNG bytes (icons/).
const desktop::RgbaImage& window_icon();
std::span<const std::uint8_t> window_icon_png();

}  // namespace descriptor
