// Writes a tiny whisper.cpp model with seeded random weights (see tests/support/tiny_whisper_model.hpp):
//   tiny-whisper-model PATH [SEED]
#include <cstdio>
#include <cstdlib>

#include "support/tiny_whisper_model.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: tiny-whisper-model PATH [SEED]\n");
    return 2;
  }
  support::TinyWhisperModel shape;
  if (argc == 3) shape.seed = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  auto written = support::write_tiny_whisper_model(argv[1], shape);
  if (!written) {
    std::fprintf(stderr, "tiny-whisper-model: %s\n", written.error().c_str());
    return 1;
  }
  std::printf("%ju\n", *written);
  return 0;
}
