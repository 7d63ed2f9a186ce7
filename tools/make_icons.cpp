// Draws the program's icons: the two tray images (idle and recording) and the window icons, all the same
// mark as the page icon (four sound-level bars beside a text cursor on a rounded square), as RGBA PNG files.
//
//   make_icons <output folder>
//
// Writes tray-idle.png and tray-recording.png (128 x 128), 32x32.png, 128x128.png and 128x128@2x.png
// (256 x 256). The output depends only on this file, so the committed icons/ can be regenerated at will
// (cmake --build <dir> --target icons).
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Rgb {
  double r, g, b;
};

Rgb hex(std::uint32_t v) {
  return {((v >> 16) & 0xff) / 255.0, ((v >> 8) & 0xff) / 255.0, (v & 0xff) / 255.0};
}

struct Stop {
  double at;
  Rgb colour;
};

// A diagonal gradient from the top-left to the bottom-right corner of the square.
Rgb gradient(const std::vector<Stop>& stops, double t) {
  t = std::clamp(t, 0.0, 1.0);
  if (t <= stops.front().at) return stops.front().colour;
  for (std::size_t i = 1; i < stops.size(); ++i) {
    if (t <= stops[i].at) {
      const double f = (t - stops[i - 1].at) / (stops[i].at - stops[i - 1].at);
      const Rgb& a = stops[i - 1].colour;
      const Rgb& b = stops[i].colour;
      return {a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f};
    }
  }
  return stops.back().colour;
}

// Signed distance from (px, py) to a rounded rectangle, all in the 64 x 64 design grid.
double rounded_rect_distance(double px, double py, double x, double y, double w, double h, double r) {
  const double cx = x + w / 2, cy = y + h / 2;
  const double qx = std::abs(px - cx) - (w / 2 - r);
  const double qy = std::abs(py - cy) - (h / 2 - r);
  const double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - r;
}

struct Rect {
  double x, y, w, h, r, opacity;
};

// The glyph of the page icon: four bars rising and falling, then a text cursor.
const std::array<Rect, 7> kGlyph = {{
    {10, 28.5, 5, 7, 2.5, 0.45},
    {18, 24, 5, 16, 2.5, 0.6},
    {26, 18.5, 5, 27, 2.5, 0.75},
    {34, 23, 5, 18, 2.5, 0.9},
    {45.5, 14, 5, 36, 2.5, 1.0},
    {41.5, 13, 13, 5, 2.5, 1.0},
    {41.5, 46, 13, 5, 2.5, 1.0},
}};

struct Pixel {
  double r = 0, g = 0, b = 0, a = 0;  // straight (not premultiplied) colour
};

void over(Pixel& d, const Rgb& c, double alpha) {
  if (alpha <= 0) return;
  const double out_a = alpha + d.a * (1 - alpha);
  if (out_a <= 0) return;
  d.r = (c.r * alpha + d.r * d.a * (1 - alpha)) / out_a;
  d.g = (c.g * alpha + d.g * d.a * (1 - alpha)) / out_a;
  d.b = (c.b * alpha + d.b * d.a * (1 - alpha)) / out_a;
  d.a = out_a;
}

std::vector<std::uint8_t> draw(int size, const std::vector<Stop>& background) {
  const double scale = size / 64.0;  // pixels per design unit
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // The pixel's centre in design units; coverage from the distance, one pixel of soft edge.
      const double px = (x + 0.5) / scale, py = (y + 0.5) / scale;
      auto coverage = [&](const Rect& r) {
        const double d = rounded_rect_distance(px, py, r.x, r.y, r.w, r.h, r.r) * scale;
        return std::clamp(0.5 - d, 0.0, 1.0);
      };
      Pixel p;
      over(p, gradient(background, (px + py) / 128.0), coverage({0, 0, 64, 64, 16, 1}));
      for (const Rect& r : kGlyph) over(p, {1, 1, 1}, r.opacity * coverage(r));
      std::uint8_t* o = &out[(static_cast<std::size_t>(y) * size + x) * 4];
      const double alpha = p.a;
      o[0] = static_cast<std::uint8_t>(std::lround(std::clamp(p.r, 0.0, 1.0) * 255));
      o[1] = static_cast<std::uint8_t>(std::lround(std::clamp(p.g, 0.0, 1.0) * 255));
      o[2] = static_cast<std::uint8_t>(std::lround(std::clamp(p.b, 0.0, 1.0) * 255));
      o[3] = static_cast<std::uint8_t>(std::lround(std::clamp(alpha, 0.0, 1.0) * 255));
      if (o[3] == 0) o[0] = o[1] = o[2] = 0;
    }
  }
  return out;
}

bool write_png(const std::filesystem::path& path, int size, const std::vector<std::uint8_t>& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(size);
  image.height = static_cast<png_uint_32>(size);
  image.format = PNG_FORMAT_RGBA;
  if (!png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr)) {
    std::fprintf(stderr, "make_icons: cannot write %s: %s\n", path.c_str(), image.message);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icons <output folder>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);

  // The page icon's colours for the window; magenta to blue and a green for the tray's two states.
  const std::vector<Stop> brand = {{0, hex(0xff3ea5)}, {0.55, hex(0xb14dff)}, {1, hex(0x4ff0d8)}};
  const std::vector<Stop> idle = {{0, hex(0xff3ea5)}, {0.5, hex(0xb14dff)}, {1, hex(0x3b6cff)}};
  const std::vector<Stop> recording = {{0, hex(0x4be38a)}, {1, hex(0x12964a)}};

  struct Output {
    const char* name;
    int size;
    const std::vector<Stop>* background;
  };
  const Output outputs[] = {
      {"tray-idle.png", 128, &idle},   {"tray-recording.png", 128, &recording}, {"32x32.png", 32, &brand},
      {"128x128.png", 128, &brand},    {"128x128@2x.png", 256, &brand},
  };
  for (const Output& o : outputs) {
    if (!write_png(dir / o.name, o.size, draw(o.size, *o.background))) return 1;
  }
  return 0;
}
