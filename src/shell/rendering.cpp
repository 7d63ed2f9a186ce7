/*
 * Turns the OpenGL renderer's name, or the lack of one, into the choice between GPU compositing
 * and none.
 */
#include "shell/rendering.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace shell {

bool is_software_renderer(std::string_view gl_renderer) {
  std::string lower(gl_renderer);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::string_view, 6> kSoftware = {"llvmpipe", "softpipe", "swrast", "lavapipe",
                                                                 "swiftshader", "software rasterizer"};
  // Matches anywhere in the lower-cased text, so "llvmpipe (256 bits)" counts.
  return std::ranges::any_of(kSoftware, [&](std::string_view s) { return lower.find(s) != std::string::npos; });
}

Compositing choose_compositing(const std::optional<std::string>& gl_renderer, bool forced) {
  // Comes first, so the switch wins even over a software renderer or no OpenGL.
  if (forced) return Compositing::gpu;
  if (!gl_renderer || is_software_renderer(*gl_renderer)) return Compositing::off;
  return Compositing::gpu;
}

}  // namespace shell
