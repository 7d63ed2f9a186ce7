/*
 * Checks how the renderer text reported by OpenGL decides whether WebKit composites on the GPU,
 * first the recognition of software renderers and then the choice built on it.
 */
#include <gtest/gtest.h>

#include "shell/rendering.hpp"

namespace {

using shell::Compositing;

TEST(Rendering, SoftwareRasterisersAreKnownByTheirRendererText) {
  // Letter case must not matter, as "LAVAPIPE" shows. The Radeon entry contains "LLVM" just as the
  // llvmpipe one does, so that word alone must not count as software. An empty text is not
  // recognised as software either.
  const std::pair<const char*, bool> cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Mesa OffScreen swrast", true},
      {"Software Rasterizer", true},
      {"Google SwiftShader", true},
      {"LAVAPIPE", true},
      {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0)", false},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"NVIDIA GeForce GTX 1060/PCIe/SSE2", false},
      {"virgl (Intel(R) Iris(R) Xe Graphics)", false},
      {"", false},
  };
  for (const auto& [renderer, software] : cases) EXPECT_EQ(shell::is_software_renderer(renderer), software) << renderer;
}

TEST(Rendering, CompositingOnlyOnAGpuUnlessWebKitIsToldOtherwise) {
  EXPECT_EQ(shell::choose_compositing(std::string("llvmpipe (LLVM 15.0.6, 256 bits)"), false), Compositing::off);
  EXPECT_EQ(shell::choose_compositing(std::nullopt, false), Compositing::off);  // no OpenGL at all
  EXPECT_EQ(shell::choose_compositing(std::string("Mesa Intel(R) UHD Graphics 620"), false), Compositing::gpu);
  // WEBKIT_FORCE_COMPOSITING_MODE set by the person running the program wins.
  EXPECT_EQ(shell::choose_compositing(std::string("llvmpipe"), true), Compositing::gpu);
}

}  // namespace
