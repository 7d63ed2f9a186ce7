#pragma once
// Writes a valid whisper.cpp (ggml) model file with tiny dimensions and seeded random weights, for tests
// and benchmarks of the real whisper-server: it loads and transcribes like a real model, only faster and
// with random words. The layout is whisper.cpp's loader's: the "ggml" magic, the eleven hyper-parameters,
// the mel filter bank, the vocabulary, then every tensor (dimensions, name, f16 or f32 data).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace support {

struct TinyWhisperModel {
  std::int32_t state = 32;  // width of the encoder and the decoder
  std::int32_t heads = 2;
  std::int32_t audio_layers = 1;
  std::int32_t text_layers = 1;
  std::uint32_t seed = 1;
};

// Writes the model to `path`; answers its size in bytes.
std::expected<std::uintmax_t, std::string> write_tiny_whisper_model(const std::filesystem::path& path,
                                                                    const TinyWhisperModel& shape = {});

}  // namespace support
