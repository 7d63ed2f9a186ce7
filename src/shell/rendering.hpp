#pragma once
// How the web view draws: with the GPU (accelerated compositing) only when the machine's OpenGL is a real
// GPU. Over a software rasteriser (Mesa's llvmpipe, what a virtual machine, a remote desktop or a missing
// driver gives) every composited frame is a full-window GL draw done on the CPU, so a pulsing dot costs
// whole cores; drawing without compositing repaints only what changed.
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// True when the GL_RENDERER text names a software rasteriser (llvmpipe, softpipe, swrast, lavapipe,
// SwiftShader, "Software Rasterizer").
bool is_software_renderer(std::string_view gl_renderer);

enum class Compositing { gpu, off };

// The choice for the renderers found (none: no OpenGL at all). `forced` is WebKit's own switch for
// accelerated compositing (WEBKIT_FORCE_COMPOSITING_MODE), which a person who sets it gets.
Compositing choose_compositing(const std::optional<std::string>& gl_renderer, bool forced);

}  // namespace shell
