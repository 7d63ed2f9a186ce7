/*
 * Pins down the fixed description of the application: its identity, its single window, the content
 * security policy, and which plug-in commands and addresses the page may use. make_context builds
 * the whole description from the page script hash, and csp_header and granted_commands derive
 * their results from it. The permission and address checks are called without a context, so they
 * are tested as plain yes or no questions. The expected values are written out in full, so
 * widening a permission by accident makes a test fail.
 */
#include <gtest/gtest.h>

#include <set>

#include "desktop/descriptor.hpp"

namespace {

// A hash source with its quotes already in place; the policy must carry it through unchanged.
const std::string kHash = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";

// The values are visible outside the program or used as lookup names, so a change to one of them
// has to be made here as well.
TEST(Descriptor, IdentityAndTheOneWindow) {
  const auto c = descriptor::make_context(kHash);
  EXPECT_EQ(c.identity.product_name, "Vocarra");
  EXPECT_EQ(c.identity.version.text(), "0.15.3");
  EXPECT_EQ(c.identity.identifier, "com.kelvaro.talvex");
  EXPECT_EQ(c.identity.description, "Local Vocarra app");
  EXPECT_EQ(c.identity.program_name, "talvex");
  // The size is asserted, not just expected, because the next line reads the first window.
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Vocarra");
  EXPECT_EQ(w.width, 800);
  EXPECT_EQ(w.height, 600);
  EXPECT_TRUE(w.visible && w.resizable && w.closable && w.decorations && w.drag_drop_enabled);
  EXPECT_FALSE(w.fullscreen || w.always_on_top || w.skip_taskbar || w.transparent || w.zoom_hotkeys_enabled);
  EXPECT_EQ(c.sidecars, (std::vector<std::string>{"binaries/whisper-server", "binaries/yt-dlp", "binaries/qjs"}));
}

// The header is compared as one string, so the order of the directives, which is alphabetical, and
// the separators are fixed too. default-src is 'none', so a kind of resource without a directive
// of its own is refused.
TEST(Descriptor, ContentSecurityPolicyHeader) {
  const auto c = descriptor::make_context(kHash);
  EXPECT_EQ(descriptor::csp_header(c),
            "base-uri 'none'; connect-src ipc: talvex:; default-src 'none'; font-src 'self'; form-action 'none'; "
            "frame-ancestors 'none'; img-src 'self'; media-src 'self' blob:; script-src 'self' " +
                kHash + "; style-src 'self'");
  // The page's own inline-script hashes follow the page script hash; repeats are not added twice.
  const std::vector<std::string> page = {kHash, "'sha256-abc='"};
  // The list starts with kHash again, yet the result must hold it once, followed directly by the
  // page's other hash.
  EXPECT_NE(descriptor::csp_header(c, page).find("script-src 'self' " + kHash + " 'sha256-abc='; style-src"),
            std::string::npos);
  // Without a page script: 'self' only.
  EXPECT_NE(descriptor::csp_header(descriptor::make_context("")).find("script-src 'self'; style-src 'self'"),
            std::string::npos);
}

// The grant is a list of entries and may name a command twice, while granted_commands returns
// distinct names: 112 entries less 3 repeats leave 109.
TEST(Grant, CountsAndDuplicates) {
  const auto c = descriptor::make_context(kHash);
  EXPECT_EQ(descriptor::granted_commands(c).size(), 109u);
  EXPECT_EQ(c.grant.size(), 112u);
  // The three notification commands granted by name as well carry two entries each.
  std::map<std::string, int> entries;
  // Plug-in and command are joined into one key, because the same command name may occur in
  // several plug-ins.
  for (const auto& e : c.grant) ++entries[e.plugin + "|" + e.command];
  std::set<std::string> doubled;
  for (const auto& [k, n] : entries) {
    if (n > 1) doubled.insert(k);
    EXPECT_LE(n, 2) << k;
  }
  EXPECT_EQ(doubled, (std::set<std::string>{"notification|is_permission_granted", "notification|notify",
                                            "notification|request_permission"}));
  // Per plug-in counts.
  std::map<std::string, int> per_plugin;
  // The name starts after the 7 characters of "plugin:" and runs up to the bar. In
  // "plugin:app|version" the bar is at 10, so 3 characters are taken and the key is "app". The
  // counts below add up to the same 109.
  for (const auto& k : descriptor::granted_commands(c)) ++per_plugin[k.substr(7, k.find('|') - 7)];
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 7},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"tray", 11},
                                                    {"webview", 4},
                                                    {"window", 26},
                                                    {"clipboard-manager", 1},
                                                    {"notification", 16},
                                                    {"opener", 1},
                                                    {"haptics", 3}}));
}

// Permission is given command by command, not by plug-in: the page may write text to the clipboard
// but not read it, and may ask for a window's title but not close the window. What is not listed
// is refused, and so is a name that is not exactly "plugin:", a plug-in, one bar and a command, in
// the exact case. The application's own commands, such as start_recording, are not plug-in
// commands and are refused here too.
TEST(Grant, AllowedAndRefusedCommands) {
  struct Row {
    const char* command;
    bool allowed;
  } rows[] = {
      {"plugin:clipboard-manager|write_text", true},
      {"plugin:clipboard-manager|read_text", false},
      {"plugin:clipboard-manager|read_image", false},
      {"plugin:clipboard-manager|write_html", false},
      {"plugin:clipboard-manager|clear", false},
      {"plugin:notification|notify", true},
      {"plugin:notification|request_permission", true},
      {"plugin:notification|is_permission_granted", true},
      {"plugin:notification|permission_state", true},
      {"plugin:event|listen", true},
      {"plugin:event|unlisten", true},
      {"plugin:window|internal_toggle_maximize", true},
      {"plugin:window|title", true},
      {"plugin:window|close", false},
      {"plugin:window|show", false},
      {"plugin:window|hide", false},
      {"plugin:window|set_size", false},
      {"plugin:window|create", false},
      {"plugin:webview|create_webview_window", false},
      {"plugin:app|version", true},
      {"plugin:app|app_show", false},
      {"plugin:app|app_hide", false},
      {"plugin:global-shortcut|register", false},
      {"plugin:global-shortcut|is_registered", false},
      {"plugin:global-shortcut|unregister_all", false},
      {"plugin:log|log", false},
      {"plugin:opener|open_url", true},
      {"plugin:opener|open_path", false},
      {"plugin:opener|reveal_item_in_dir", false},
      {"plugin:haptics|vibrate", true},
      {"plugin:haptics|selection_feedback", false},
      {"plugin:tray|set_icon", true},
      {"plugin:menu|popup", true},
      // Malformed names
      {"clipboard-manager|write_text", false},
      {"plugin:clipboard-manager", false},
      {"plugin:clipboard-manager|write_text|x", false},
      {"plugin:|write_text", false},
      {"plugin:clipboard-manager|", false},
      {"plugin:Clipboard-Manager|write_text", false},
      {"plugin:core:event|listen", false},
      {"start_recording", false},
      {"", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(descriptor::is_plugin_command_allowed("main", true, r.command), r.allowed) << r.command;
  }
}

// The command being granted is not enough. The label must be exactly "main", with no case folding
// or prefix match, and the second argument must say that the window shows the embedded page. Each
// refusal changes just one of these, so it shows that each condition counts by itself.
TEST(Grant, OnlyWindowMainOnTheEmbeddedPage) {
  for (const char* cmd : {"plugin:clipboard-manager|write_text", "plugin:notification|notify", "plugin:event|listen"}) {
    EXPECT_TRUE(descriptor::is_plugin_command_allowed("main", true, cmd));
    EXPECT_FALSE(descriptor::is_plugin_command_allowed("main", false, cmd)) << cmd;
    EXPECT_FALSE(descriptor::is_plugin_command_allowed("other", true, cmd)) << cmd;
    EXPECT_FALSE(descriptor::is_plugin_command_allowed("Main", true, cmd)) << cmd;
    EXPECT_FALSE(descriptor::is_plugin_command_allowed("main2", true, cmd)) << cmd;
    EXPECT_FALSE(descriptor::is_plugin_command_allowed("", true, cmd)) << cmd;
  }
}

TEST(Opener, ScopeAllowsTheFourPatternsOnly) {
  const auto c = descriptor::make_context(kHash);
  EXPECT_EQ(c.opener_scope, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  struct Row {
    const char* url;
    bool allowed;
  } rows[] = {
      {"https://console.groq.com/keys", true},
      {"http://example.com/", true},
      {"HTTPS://example.com/Path", true},
      {"mailto:someone@example.com", true},
      {"tel:+3212345678", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"talvex://localhost/index.html", false},
      {"http:example.com", false},
      {"https:/example.com", false},
      {"/home/user/file.txt", false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(descriptor::opener_url_allowed(r.url), r.allowed) << r.url;
}

// A star stands for any run of characters, including none, and the pattern must cover the whole
// text. So "a*" does not match "ba", "abc" does not match "abcd", and "a*a" needs two letters
// because one character cannot serve both ends. The "*b" row on "aab" needs the star to take in
// more than one character.
TEST(Opener, GlobMatch) {
  struct Row {
    const char* pattern;
    const char* text;
    bool match;
  } rows[] = {
      {"*", "", true},         {"a*", "a", true},          {"a*", "ba", false}, {"*b", "aab", true},
      {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false}, {"abc", "abc", true}, {"abc", "abcd", false},
      {"**", "x", true},       {"a*a", "a", false},
  };
  for (const auto& r : rows) EXPECT_EQ(descriptor::glob_match(r.pattern, r.text), r.match) << r.pattern << " " << r.text;
}

// The pixels take four bytes each, so 32 by 32 gives 4096. The fourth byte of a pixel is its
// opacity: index 3 belongs to the top left corner, and row 16, column 16 gives (16 * 32 + 16) * 4
// + 3 = 2115.
TEST(Descriptor, WindowIcon) {
  const auto& icon = descriptor::window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  EXPECT_EQ(icon.pixels.size(), 4096u);
  EXPECT_EQ(icon.pixels[3], 0);                        // the rounded corner is transparent
  EXPECT_EQ(icon.pixels[(16 * 32 + 16) * 4 + 3], 255);  // the middle is opaque
}

}  // namespace
