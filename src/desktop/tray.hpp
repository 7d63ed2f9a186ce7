#pragma once
// The notification-area icon: its menu, its two images (idle and recording) and its menu events.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/port.hpp"

class AppHandle;

namespace tray {

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kTooltip = "Vocarra";
// The size the tray images are shown at.
inline constexpr std::uint32_t kIconSize = 44;

// "toggle" ("Toggle Recording", accelerator text "Alt+Space", fixed), "show" ("Show Window"), a separator
// and the predefined quit item ("&Exit": "&" marks the access key; the back end turns it into its own
// mnemonic marker). The quit item is handled by the shell and ends the program.
std::vector<desktop::TrayMenuItem> menu_items();

// Decodes a PNG into 8-bit RGBA at its own size.
std::expected<desktop::RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png);

// Decodes a PNG into 8-bit RGBA and scales it to exactly 44 x 44 with a Lanczos filter of radius 3.
std::expected<desktop::RgbaImage, std::string> load_icon(std::span<const std::uint8_t> png);

// Scales RGBA pixels with a separable Lanczos-3 filter (widened by the scale factor when shrinking),
// working on premultiplied alpha so that transparent pixels do not darken the edges.
desktop::RgbaImage resize_lanczos3(const desktop::RgbaImage& source, std::uint32_t width, std::uint32_t height);

// The two built-in images, 44 x 44, decoded once on first use and shared read-only afterwards. They are
// part of the program: one that does not decode is a defect and ends it.
const desktop::RgbaImage& idle_icon();
const desktop::RgbaImage& recording_icon();

// Their PNG bytes (128 x 128), built into the program from icons/.
std::span<const std::uint8_t> idle_png();
std::span<const std::uint8_t> recording_png();

// Builds the menu and the tray icon "main" (idle image, tooltip "Vocarra") with on_menu_event as its
// handler. The error is the shell's; without a shell port there is nothing to build.
std::expected<void, std::string> create_tray(AppHandle& app);

// The recording or the idle image on the tray icon "main"; from any thread; failures are ignored.
void set_recording_icon(AppHandle& app, bool recording);

// "show" shows the window, "toggle" acts like the global shortcut, every other id is left to the shell.
void on_menu_event(AppHandle& app, const std::string& id);

}  // namespace tray
