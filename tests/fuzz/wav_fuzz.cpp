// WAV preprocessing: the RIFF reader, the sample reader and the whole conversion to 16 kHz mono.
#include <cstdint>
#include <vector>

#include "audio/files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  if (auto wav = audio::parse_wav(bytes)) (void)audio::read_wav_samples(*wav);
  (void)audio::is_wav_mime("audio/wav", bytes);
  (void)audio::preprocess_wav(std::move(bytes));
  return 0;
}
