/*
 * Tests the tray icon pipeline and the tray itself. Test images are encoded to PNG in memory,
 * loaded through the tray code, and compared as 44x44 RGBA pixels for colour, alpha and size. The
 * built-in icons are checked for shape, rough colours and being shared. The last tests create the
 * tray on the fake port and compare the menu and icons it received.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <vector>

#include "fake_port.hpp"
#include "desktop/tray.hpp"

namespace {

using desktop::RgbaImage;

// Called with a null buffer, libpng just reports the size it needs; the second call writes the
// data. That call also updates `size` to the bytes written, hence the final resize. A row stride
// of 0 means tightly packed rows.
std::vector<std::uint8_t> encode_png(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr));
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// Repeats one RGBA pixel, giving w * h * 4 bytes; 44x44 makes 7744.
std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t i = 0; i < w * h; ++i) out.insert(out.end(), px.begin(), px.end());
  return out;
}

TEST(LoadIcon, SolidColourStaysThatColourAt44x44) {
  const std::array<std::array<std::uint8_t, 4>, 4> colours = {{
      {200, 30, 120, 255},
      {0, 0, 0, 255},
      {255, 255, 255, 255},
      {10, 200, 30, 128},  // half transparent: colour and alpha both kept
  }};
  for (const auto& c : colours) {
    for (std::uint32_t size : {128u, 44u, 16u, 7u}) {  // down, same size, and up
      auto img = tray::load_icon(encode_png(size, size, solid(size, size, c)));
      ASSERT_TRUE(img) << img.error();
      ASSERT_EQ(img->width, 44u);
      ASSERT_EQ(img->height, 44u);
      ASSERT_EQ(img->pixels.size(), 44u * 44u * 4u);
      // The match is exact, which the half-transparent colour makes demanding. Rounded to 8 bits
      // after multiplying by alpha, green 200 becomes 200 * 128 / 255 = 100, and dividing back
      // gives 199, so the filter has to keep more precision than that.
      EXPECT_EQ(img->pixels, solid(44, 44, c)) << "size " << size << " colour " << int(c[0]);
    }
  }
}

TEST(LoadIcon, NonSquareSourceIsScaledToExactly44x44) {
  // The proportions are not kept: the width shrinks from 100 to 44 while the height grows from 30
  // to 44.
  auto img = tray::load_icon(encode_png(100, 30, solid(100, 30, {1, 2, 3, 255})));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 44u);
  EXPECT_EQ(img->height, 44u);
}

TEST(LoadIcon, TransparentSurroundDoesNotDarkenTheEdge) {
  // A white square on a fully transparent (black) background: premultiplied filtering keeps the edge
  // pixels white, only their alpha falls off.
  std::vector<std::uint8_t> src = solid(128, 128, {0, 0, 0, 0});
  // The square covers 32 to 95 on both axes. Scaled by 44 / 128 its edges fall at 11 and 33 in the
  // icon.
  for (int y = 32; y < 96; ++y)
    for (int x = 32; x < 96; ++x)
      for (int c = 0; c < 4; ++c) src[(y * 128 + x) * 4 + c] = 255;
  auto img = tray::load_icon(encode_png(128, 128, src));
  ASSERT_TRUE(img);
  int partly = 0;
  for (std::size_t i = 0; i < img->pixels.size(); i += 4) {
    const std::uint8_t a = img->pixels[i + 3];
    // Very faint pixels are skipped, because dividing a small colour value by a small alpha
    // magnifies its rounding error.
    if (a > 16) {
      for (int c = 0; c < 3; ++c) EXPECT_GE(img->pixels[i + c], 250) << i / 4;
    }
    if (a > 0 && a < 255) ++partly;
  }
  // Without partly transparent pixels there would be no soft edge, and the colour check above
  // would prove nothing about one.
  EXPECT_GT(partly, 0);
  // Centre fully opaque, corner fully transparent.
  EXPECT_EQ(img->pixels[(22 * 44 + 22) * 4 + 3], 255);
  EXPECT_EQ(img->pixels[3], 0);
}

TEST(LoadIcon, BrokenBytesAreAnError) {
  // Seven bytes, one short of a full PNG signature. Empty input, checked last, must also give an
  // error.
  const std::vector<std::uint8_t> junk = {0x89, 'P', 'N', 'G', 1, 2, 3};
  auto img = tray::load_icon(junk);
  ASSERT_FALSE(img);
  EXPECT_TRUE(img.error().starts_with("PNG decode failed: ")) << img.error();
  EXPECT_FALSE(tray::load_icon({}));
}

TEST(TrayImages, BuiltInImagesAre128SquareAndDecodeTo44) {
  for (auto png : {tray::idle_png(), tray::recording_png()}) {
    auto full = tray::decode_png(png);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->width, 128u);
    EXPECT_EQ(full->height, 128u);
  }
  EXPECT_EQ(tray::idle_icon().width, 44u);
  EXPECT_EQ(tray::recording_icon().height, 44u);
  // Guards against both functions returning the same picture, which the size checks would not
  // notice.
  EXPECT_NE(tray::idle_icon().pixels, tray::recording_icon().pixels);
  // Decoded once and shared.
  EXPECT_EQ(&tray::idle_icon(), &tray::idle_icon());

  // The idle square runs from magenta to blue, the recording one is green.
  auto at = [](const RgbaImage& img, int x, int y) { return &img.pixels[(y * 44 + x) * 4]; };
  // `at` points at the red byte of a pixel, with green, blue and alpha after it. For x = 6, y = 38
  // the offset is (38 * 44 + 6) * 4 = 6712. The samples lie a few pixels in from the corners.
  const std::uint8_t* idle_top_left = at(tray::idle_icon(), 6, 6);
  const std::uint8_t* idle_bottom_right = at(tray::idle_icon(), 38, 38);
  EXPECT_GT(idle_top_left[0], idle_top_left[2]);          // more red than blue
  EXPECT_GT(idle_bottom_right[2], idle_bottom_right[0]);  // more blue than red
  const std::uint8_t* rec = at(tray::recording_icon(), 6, 38);
  EXPECT_GT(rec[1], rec[0]);
  EXPECT_GT(rec[1], rec[2]);
}

class TrayTest : public PortTest {};

TEST_F(TrayTest, CreateBuildsTheMenuAndTheIdleIcon) {
  ASSERT_TRUE(tray::create_tray(app_));
  EXPECT_EQ(port_.tray_id, "main");
  EXPECT_EQ(port_.tray_tooltip, "Vocarra");
  using Kind = desktop::TrayMenuItem::Kind;
  // The separator counts as an entry. The size has to be asserted before the indexing below.
  ASSERT_EQ(port_.tray_menu.size(), 4u);
  EXPECT_EQ(port_.tray_menu[0].kind, Kind::normal);
  EXPECT_EQ(port_.tray_menu[0].id, "toggle");
  EXPECT_EQ(port_.tray_menu[0].text, "Toggle Recording");
  // No shortcut is registered in this test, so this text does not come from the registered hotkey.
  EXPECT_EQ(port_.tray_menu[0].accelerator, "Alt+Space");
  EXPECT_EQ(port_.tray_menu[1].id, "show");
  EXPECT_EQ(port_.tray_menu[1].text, "Show Window");
  EXPECT_EQ(port_.tray_menu[1].accelerator, "");
  EXPECT_EQ(port_.tray_menu[2].kind, Kind::separator);
  EXPECT_EQ(port_.tray_menu[3].kind, Kind::quit);
  ASSERT_EQ(port_.tray_icons.size(), 1u);
  EXPECT_EQ(port_.tray_icons[0].pixels, tray::idle_icon().pixels);

  // The menu handler is on_menu_event.
  port_.menu_handler("show");
  EXPECT_EQ(app_.shown, 1);
}

TEST_F(TrayTest, CreateFailureIsReturned) {
  port_.tray_error = "no menu";
  auto r = tray::create_tray(app_);
  ASSERT_FALSE(r);
  // The port's message is passed on unchanged.
  EXPECT_EQ(r.error(), "no menu");
}

TEST_F(TrayTest, RecordingIconFollowsTheFlag) {
  // No tray was created first: the icon change is sent to the port under the id "main" regardless.
  tray::set_recording_icon(app_, true);
  tray::set_recording_icon(app_, false);
  ASSERT_EQ(port_.tray_icons.size(), 2u);
  EXPECT_EQ(port_.calls, (std::vector<std::string>{"set_tray_icon main", "set_tray_icon main"}));
  EXPECT_EQ(port_.tray_icons[0].pixels, tray::recording_icon().pixels);
  EXPECT_EQ(port_.tray_icons[1].pixels, tray::idle_icon().pixels);

  // The fixture's port object still exists, so its icon count can show that nothing more reached
  // it.
  desktop::set_port(nullptr);
  tray::set_recording_icon(app_, true);  // no shell: nothing to change, no failure
  EXPECT_EQ(port_.tray_icons.size(), 2u);
}

}  // namespace
