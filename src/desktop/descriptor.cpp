/*
 * Assembles the program's compiled-in description and answers permission questions from it.
 * make_context flattens the permission sets into one grant entry per command and fills in the
 * content policy and the URL patterns. csp_header, the plug-in command check and the opener check
 * then only read that value. The overloads without a context argument share one copy, which
 * built_in makes on first use. The window icon is likewise decoded once and handed out by
 * reference.
 */
#include "desktop/descriptor.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

#include "platform/log.hpp"
#include "desktop/tray.hpp"

namespace descriptor {

// Plain dotted form: {0, 15, 3} gives "0.15.3".
std::string Version::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

namespace {

// A permission and the commands it opens. The pointers refer to string literals, so nothing here
// owns or frees text.
struct PermissionSet {
  const char* plugin;
  const char* permission;
  std::vector<const char*> commands;
};

// The permission sets the page is granted, in the order the grant lists them. The three notification
// commands granted by name as well appear twice; that grants nothing more.
const std::vector<PermissionSet>& granted_sets() {
  // Built on the first call and shared afterwards. The order of the sets, and of the commands
  // within each, becomes the order of GeneratedContext::grant.
  static const std::vector<PermissionSet> sets = {
      {"app", "core:app:default",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "shell_version"}},
      {"event", "core:event:default", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", "core:image:default", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", "core:menu:default",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
        "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
        "set_text", "text"}},
      {"path", "core:path:default",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", "core:resources:default", {"close"}},
      {"tray", "core:tray:default",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", "core:webview:default",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", "core:window:default",
       {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
        "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
        "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
        "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "theme", "title"}},
      {"clipboard-manager", "clipboard-manager:allow-write-text", {"write_text"}},
      {"notification", "notification:default",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "request_permission", "show"}},
      {"notification", "notification:allow-notify", {"notify"}},
      {"notification", "notification:allow-request-permission", {"request_permission"}},
      {"notification", "notification:allow-is-permission-granted", {"is_permission_granted"}},
      {"opener", "opener:allow-open-url", {"open_url"}},
      {"haptics", "haptics:allow-impact-feedback", {"impact_feedback"}},
      {"haptics", "haptics:allow-notification-feedback", {"notification_feedback"}},
      {"haptics", "haptics:allow-vibrate", {"vibrate"}},
  };
  return sets;
}

// Lowers byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative char values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const GeneratedContext& built_in() {
  // The process-wide copy used by the one-argument checks; the page script hash plays no part in them.
  static const GeneratedContext context = make_context("");
  return context;
}

}  // namespace

GeneratedContext make_context(std::string_view page_script_hash) {
  GeneratedContext c;
  // Positional initialisation: the values must stay in the order in which Identity declares its
  // fields.
  c.identity = {"Vocarra", {0, 15, 3}, "com.kelvaro.talvex", "Local Vocarra app", "talvex", "kelvaro"};

  // Only the label, address, title and size are set here; every other window flag keeps the
  // default written in WindowConfig.
  WindowConfig main;
  main.label = std::string(kMainWindow);
  main.url = "index.html";
  main.title = c.identity.product_name;
  main.width = 800;
  main.height = 600;
  c.windows.push_back(main);

  c.frontend_dist = "../dist";
  c.dev_url = "http://localhost:1420/";

  c.page_script_hash = std::string(page_script_hash);
  // The order here is the order in the header. script-src starts with 'self' alone, and csp_header
  // adds the hashes when the header is written.
  c.csp = {
      {"base-uri", {"'none'"}},
      // "ipc:" carries the raw-bytes command; "talvex:" lets the page reach the shell on its own origin.
      {"connect-src", {std::string(kIpcScheme) + ":", std::string(kPageScheme) + ":"}},
      {"default-src", {"'none'"}},
      {"font-src", {"'self'"}},
      {"form-action", {"'none'"}},
      {"frame-ancestors", {"'none'"}},
      {"img-src", {"'self'"}},
      {"media-src", {"'self'", "blob:"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'"}},
  };

  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.sidecars = {"binaries/whisper-server", "binaries/yt-dlp", "binaries/qjs"};
  c.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};

  // One entry per command, each repeating its set's plug-in and permission: the "event" set yields
  // four entries that all carry "core:event:default".
  for (const auto& set : granted_sets()) {
    for (const char* command : set.commands) c.grant.push_back({set.plugin, command, set.permission});
  }
  c.grant_windows = {std::string(kMainWindow)};
  return c;
}

// With the built-in policy the text begins "base-uri 'none'; connect-src ipc: talvex:; default-src
// 'none'".
std::string csp_header(const GeneratedContext& context, std::span<const std::string> page_hashes) {
  std::string out;
  for (const auto& d : context.csp) {
    if (!out.empty()) out += "; ";
    out += d.name;
    // A copy, so the added hashes go into this header only and the shared context stays unchanged.
    std::vector<std::string> sources = d.sources;
    if (d.name == "script-src") {
      if (!context.page_script_hash.empty()) sources.push_back(context.page_script_hash);
      for (const auto& h : page_hashes) {
        // An empty hash would leave a stray space in the header, and a repeated one adds nothing.
        // The search also covers the page script hash pushed just before.
        if (!h.empty() && std::find(sources.begin(), sources.end(), h) == sources.end()) sources.push_back(h);
      }
    }
    for (const auto& s : sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

bool is_plugin_command_allowed(const GeneratedContext& context, std::string_view window_label,
                               bool origin_is_embedded, std::string_view command) {
  if (!origin_is_embedded) return false;
  // The label must be equal in full and in case; there are no wildcards for windows.
  if (std::find(context.grant_windows.begin(), context.grant_windows.end(), window_label) ==
      context.grant_windows.end()) {
    return false;
  }
  constexpr std::string_view kPrefix = "plugin:";
  // The prefix has to be confirmed before it is removed: remove_prefix on a shorter text is
  // undefined.
  if (!command.starts_with(kPrefix)) return false;
  command.remove_prefix(kPrefix.size());
  const std::size_t bar = command.find('|');
  // Exactly one bar is accepted. After the prefix is gone, "event|listen" has its bar at 5 and
  // splits into "event" and "listen", while "event|a|b" is refused.
  if (bar == std::string_view::npos || command.find('|', bar + 1) != std::string_view::npos) return false;
  const std::string_view plugin = command.substr(0, bar);
  const std::string_view name = command.substr(bar + 1);
  // Plug-in and command must both match within the same entry. The permission name takes no part,
  // so a command granted twice gives the same answer.
  return std::any_of(context.grant.begin(), context.grant.end(),
                     [&](const GrantEntry& e) { return e.plugin == plugin && e.command == name; });
}

bool is_plugin_command_allowed(std::string_view window_label, bool origin_is_embedded, std::string_view command) {
  return is_plugin_command_allowed(built_in(), window_label, origin_is_embedded, command);
}

std::vector<std::string> granted_commands(const GeneratedContext& context) {
  // The set drops the commands granted twice and supplies the sorted order of the result.
  std::set<std::string> distinct;
  for (const auto& e : context.grant) distinct.insert("plugin:" + e.plugin + "|" + e.command);
  return {distinct.begin(), distinct.end()};
}

// The whole text must match. For "a*c" on "abcc", the star first takes nothing, then "b", then
// "bc", until the final "c" meets the end of the text.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: the most recent "*".
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // Tested before the literal comparison, so a star in the pattern is a wildcard even where the
    // text has a star too.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Mismatch after a star: let that star swallow one more character and try the rest of the
      // pattern again. Going back to the latest star is enough, as an earlier one could gain
      // nothing by taking more.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars may match nothing, so "tel:*" accepts "tel:". Any other leftover pattern is a
  // failure.
  return p == pattern.size();
}

bool opener_url_allowed(const GeneratedContext& context, std::string_view url) {
  // The scheme is matched the way a URL parser writes it: lower case.
  std::string normalised(url);
  const std::size_t colon = normalised.find(':');
  if (colon != std::string::npos) {
    std::string scheme = lower(std::string_view(normalised).substr(0, colon));
    normalised.replace(0, colon, scheme);
  }
  return std::any_of(context.opener_scope.begin(), context.opener_scope.end(),
                     [&](const std::string& pattern) { return glob_match(pattern, normalised); });
}

bool opener_url_allowed(std::string_view url) { return opener_url_allowed(built_in(), url); }

const desktop::RgbaImage& window_icon() {
  static const desktop::RgbaImage image = [] {
    // A decoding failure ends the process, so callers can use the returned reference without an
    // error path.
    auto decoded = tray::decode_png(window_icon_png());
    if (!decoded) {
      diag::linef("[descriptor] the built-in window icon does not decode: {}", decoded.error());
      std::abort();
    }
    return std::move(*decoded);
  }();
  return image;
}

}  // namespace descriptor
