#pragma once
// Test recordings: 16 kHz mono 16-bit PCM WAV files of a tone that swells and fades, so that its waveform has
// a shape and a speech check hears it.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>

namespace test_audio {

inline void write_tone_wav(const std::filesystem::path& path, double seconds, double hz = 440.0) {
  const std::uint32_t rate = 16000;
  const auto n = static_cast<std::uint32_t>(seconds * rate);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + n * 2);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(n * 2);
  for (std::uint32_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / rate;
    double env = 0.15 + 0.6 * std::fabs(std::sin(t * 2.1));
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(env * 12000 * std::sin(2 * M_PI * hz * t))));
  }
}

}  // namespace test_audio
