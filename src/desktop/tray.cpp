/*
 * Builds the tray icon's images and menu and connects them to the shell through the desktop port.
 * A built-in PNG is decoded to RGBA, resampled to the icon size with a Lanczos filter and cached
 * on first use. Resampling runs in two passes over premultiplied values, each driven by a
 * precomputed list of weights per output position. Menu choices come back as item ids, which are
 * routed to the window and hotkey functions. Without a port, creating the tray and changing its
 * icon do nothing.
 */
#include "desktop/tray.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "desktop/desktop.hpp"
#include "platform/log.hpp"

namespace tray {

std::vector<desktop::TrayMenuItem> menu_items() {
  using Item = desktop::TrayMenuItem;
  return {
      {Item::Kind::normal, "toggle", "Toggle Recording", std::string(desktop::kFallbackHotkey)},
      {Item::Kind::normal, "show", "Show Window", ""},
      {Item::Kind::separator, "", "", ""},
      {Item::Kind::quit, "quit", "&Exit", ""},
  };
}

// ---- scaling ----

namespace {

double sinc(double x) {
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// The kernel is 1 at the centre, where sinc would divide zero by zero, and 0 from a distance of 3
// on. In between it dips below zero, so weighted sums can leave the 0 to 255 range.
double lanczos3(double x) {
  if (x == 0.0) return 1.0;
  if (std::abs(x) >= 3.0) return 0.0;
  return sinc(x) * sinc(x / 3.0);
}

// For each output sample: the first input sample it reads and the normalised weights from there on.
struct Taps {
  std::size_t first = 0;
  std::vector<double> weights;
};

// Both sizes must be non-zero: out is a divisor and in - 1 would wrap around. resize_lanczos3
// returns early for such sizes.
std::vector<Taps> make_taps(std::uint32_t in, std::uint32_t out) {
  const double ratio = static_cast<double>(in) / out;
  // Shrinking widens the filter by the ratio so that every input sample contributes; enlarging
  // keeps it at its natural width of 3 samples either side.
  const double filter_scale = std::max(ratio, 1.0);
  const double support = 3.0 * filter_scale;
  std::vector<Taps> taps(out);
  for (std::uint32_t o = 0; o < out; ++o) {
    // Sample positions are pixel centres. Going from 88 to 44, output 0 has its centre at 1.0 and
    // a support of 6, so the range -5 to 7 is clamped to inputs 0 to 7.
    const double centre = (o + 0.5) * ratio;
    const auto left = static_cast<std::int64_t>(std::floor(centre - support));
    const auto right = static_cast<std::int64_t>(std::ceil(centre + support));
    const std::int64_t lo = std::clamp<std::int64_t>(left, 0, in - 1);
    const std::int64_t hi = std::clamp<std::int64_t>(right, 0, in - 1);
    Taps& t = taps[o];
    t.first = static_cast<std::size_t>(lo);
    double sum = 0;
    for (std::int64_t i = lo; i <= hi; ++i) {
      const double w = lanczos3((i + 0.5 - centre) / filter_scale);
      t.weights.push_back(w);
      sum += w;
    }
    // Dividing by the sum makes the weights add up to 1, so a flat area keeps its value even at an
    // edge where part of the filter was cut off.
    if (sum != 0) {
      for (double& w : t.weights) w /= sum;
    }
  }
  return taps;
}

std::uint8_t to_byte(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

}  // namespace

desktop::RgbaImage resize_lanczos3(const desktop::RgbaImage& src, std::uint32_t width, std::uint32_t height) {
  desktop::RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
  if (src.width == 0 || src.height == 0 || width == 0 || height == 0) return out;

  // Premultiplied float copy of the source.
  const std::size_t sw = src.width, sh = src.height;
  // Colour is weighted by alpha before filtering, otherwise the hidden colour of transparent
  // pixels would bleed into visible edges. A channel of 200 at alpha 128 is stored as about 100.4.
  std::vector<double> pre(sw * sh * 4);
  for (std::size_t i = 0; i < sw * sh; ++i) {
    const double a = src.pixels[i * 4 + 3];
    for (int c = 0; c < 3; ++c) pre[i * 4 + c] = src.pixels[i * 4 + c] * a / 255.0;
    pre[i * 4 + 3] = a;
  }

  // Rows first (sh x width), then columns (height x width).
  const std::vector<Taps> horizontal = make_taps(src.width, width);
  std::vector<double> mid(sh * width * 4, 0.0);
  for (std::size_t y = 0; y < sh; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const Taps& t = horizontal[x];
      double acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const double* p = &pre[(y * sw + t.first + k) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += p[c] * t.weights[k];
      }
      // The intermediate stays unrounded and unclamped, so overshoot from the first pass can still
      // cancel out in the second.
      for (int c = 0; c < 4; ++c) mid[(y * width + x) * 4 + c] = acc[c];
    }
  }
  const std::vector<Taps> vertical = make_taps(src.height, height);
  for (std::size_t y = 0; y < height; ++y) {
    const Taps& t = vertical[y];
    for (std::size_t x = 0; x < width; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const double* p = &mid[((t.first + k) * width + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += p[c] * t.weights[k];
      }
      std::uint8_t* o = &out.pixels[(y * width + x) * 4];
      const double a = std::clamp(acc[3], 0.0, 255.0);
      o[3] = to_byte(a);
      // An alpha below 0.5 rounds to 0, so this also keeps the division by a below away from zero.
      if (o[3] == 0) continue;  // fully transparent: colour 0
      for (int c = 0; c < 3; ++c) o[c] = to_byte(acc[c] * 255.0 / a);
    }
  }
  return out;
}

// ---- decoding ----

std::expected<desktop::RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    std::string why = image.message;
    png_image_free(&image);
    return std::unexpected("PNG decode failed: " + why);
  }
  // Set after the header is read, since that step fills in the file's own format; libpng then
  // converts any input to 4 bytes per pixel.
  image.format = PNG_FORMAT_RGBA;
  // Checked before the buffer is allocated, which limits it to 4096 x 4096 x 4 bytes, or 64 MiB.
  if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096) {
    png_image_free(&image);
    return std::unexpected(std::string("PNG decode failed: unsupported image size"));
  }
  desktop::RgbaImage decoded;
  decoded.width = image.width;
  decoded.height = image.height;
  decoded.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, decoded.pixels.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return std::unexpected("PNG decode failed: " + why);
  }
  // No png_image_free is needed here, as png_image_finish_read releases the reader's state itself.
  return decoded;
}

std::expected<desktop::RgbaImage, std::string> load_icon(std::span<const std::uint8_t> png) {
  auto decoded = decode_png(png);
  if (!decoded) return std::unexpected(decoded.error());
  return resize_lanczos3(*decoded, kIconSize, kIconSize);
}

namespace {

// An undecodable built-in image ends the program after logging, so the icon getters can return a
// reference without an error path.
desktop::RgbaImage load_built_in(std::span<const std::uint8_t> png, std::string_view which) {
  auto image = load_icon(png);
  if (!image) {
    diag::linef("[tray] the built-in {} image does not decode: {}", which, image.error());
    std::abort();
  }
  return std::move(*image);
}

}  // namespace

// The static is initialised once, even with concurrent first callers, and the reference stays
// valid until program exit.
const desktop::RgbaImage& idle_icon() {
  static const desktop::RgbaImage image = load_built_in(idle_png(), "idle");
  return image;
}

const desktop::RgbaImage& recording_icon() {
  static const desktop::RgbaImage image = load_built_in(recording_png(), "recording");
  return image;
}

// ---- the tray icon ----

std::expected<void, std::string> create_tray(AppHandle& app) {
  desktop::DesktopPort* p = desktop::port();
  if (!p) return {};
  AppHandle* handle = &app;  // the application outlives the tray icon
  return p->create_tray(std::string(kTrayId), idle_icon(), std::string(kTooltip), menu_items(),
                        [handle](const std::string& id) { on_menu_event(*handle, id); });
}

void set_recording_icon(AppHandle&, bool recording) {
  desktop::DesktopPort* p = desktop::port();
  if (!p) return;
  p->set_tray_icon(std::string(kTrayId), recording ? recording_icon() : idle_icon());
}

void on_menu_event(AppHandle& app, const std::string& id) {
  // The ids must match those in menu_items. "quit" has no branch because the port ends the program
  // for that item, and other ids are ignored.
  if (id == "show") {
    desktop::show_main_window(app);
  } else if (id == "toggle") {
    desktop::toggle_from_hotkey(app);
  }
}

}  // namespace tray
