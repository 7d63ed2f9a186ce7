/*
 * Gives tests a live speech server and audio to send it. The start function spawns the process,
 * then takes the port from its first output line; the audio function builds a complete WAV file in
 * memory. Both report through their return value, and a failed start leaves a text in error.
 */
#include "support/real_whisper.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <random>


namespace support {

RealWhisper start_real_whisper(const std::filesystem::path& model, const std::string& token, int threads,
                               const std::string& language) {
  RealWhisper out;
  platform::SpawnOptions o;
  o.argv = {whisper_server_binary().string(), "-m", model.string(), "-l", language, "-t", std::to_string(threads),
            "--port", "0", "--host", "127.0.0.1"};
  o.env = {{"WHISPER_SERVER_TOKEN", token}};
  o.stdout_mode = platform::Stdio::Pipe;
  o.kill_on_drop = true;
  auto child = platform::spawn(o);
  if (!child) {
    out.error = child.error();
    return out;
  }
  // From here on a failed start still returns the child, so callers must test error, not child.
  out.child.emplace(std::move(*child));
  platform::LineReader reader(out.child->take_stdout());
  auto line = reader.next();
  if (!line || !*line) {
    out.error = "the server ended before it printed a line";
    return out;
  }
  out.first_line = **line;
  constexpr std::string_view prefix = "whisper server listening at http://127.0.0.1:";
  if (out.first_line.starts_with(prefix)) {
    // Port 0 lets the system choose, so the real one is read here: digits after the prefix such as
    // 40123 give that port, and no digits give 0, treated below as failure.
    out.port = static_cast<std::uint16_t>(std::atoi(out.first_line.c_str() + prefix.size()));
  }
  if (out.port == 0) out.error = "not a listening line: " + out.first_line;
  return out;
}

std::vector<std::uint8_t> tone_wav(double seconds, std::uint32_t rate, unsigned channels) {
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  const std::uint32_t data_bytes = frames * channels * 2;
  std::vector<std::uint8_t> out;
  auto put = [&](const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  };
  // Integers are copied in host byte order, which matches WAV only on a little-endian machine.
  auto u32 = [&](std::uint32_t v) { put(&v, 4); };
  auto u16 = [&](std::uint16_t v) { put(&v, 2); };
  put("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: one second of mono at 16000 Hz has 32000 data
  // bytes, so 32036 here and 32044 in the file.
  u32(36 + data_bytes);
  put("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(static_cast<std::uint16_t>(channels));
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  put("data", 4);
  u32(data_bytes);
  // The fixed seed makes repeated calls with the same arguments give the same bytes.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> noise(-0.05, 0.05);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    // A 220 Hz tone swells and fades three times a second. Its peak is 0.4 plus 0.05 of noise, so
    // samples stay within about 14745 and cannot overflow 16 bits.
    const double v = 0.4 * std::sin(2 * M_PI * 220.0 * t) * (0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t)) + noise(rng);
    const auto s = static_cast<std::int16_t>(std::lround(v * 32767.0));
    for (unsigned c = 0; c < channels; ++c) u16(static_cast<std::uint16_t>(s));
  }
  return out;
}

}  // namespace support
