#pragma once
// The real whisper-server (built beside vocarra-headless) started by hand with a model, as the engine
// starts it, and the audio files the tests send it.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace support {

inline std::filesystem::path whisper_server_binary() {
  return std::filesystem::path(VC_TEST_BIN_DIR).parent_path() / "whisper-server";
}

// A started server: its child, the first line of its standard output and the port that line names.
struct RealWhisper {
  std::optional<platform::Child> child;
  std::string first_line;
  std::uint16_t port = 0;
  std::string error;  // why it did not start
};

// Starts the server with `model` and `token` (as the program does: -m -l -t --port 0 --host 127.0.0.1) and
// reads its standard output up to the first line. Its standard error goes to the null device.
RealWhisper start_real_whisper(const std::filesystem::path& model, const std::string& token, int threads = 2,
                               const std::string& language = "en");

// A 16-bit PCM WAV of `seconds` of a tone with a little noise, at `rate` with `channels` channels.
std::vector<std::uint8_t> tone_wav(double seconds, std::uint32_t rate, unsigned channels);

}  // namespace support
