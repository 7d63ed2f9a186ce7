/*
 * Gives the capture tests their input and the means to check the result. The signals are float
 * samples, repeatable from run to run. For a finished FLAC file there are two independent views:
 * decode_flac runs it through libFLAC, while flac_header_total takes the stored sample count
 * straight from the bytes that read_bytes returns, so that a test can compare the two.
 */
#pragma once
// Small helpers of the capture tests: test signals, a FLAC reader and polling.
#include <FLAC/stream_decoder.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace capture_test {

// The result is interleaved, with the same value in every channel of a frame; it lasts frames /
// rate seconds.
inline std::vector<float> sine(std::size_t frames, std::size_t channels, double rate, double hz, float amp) {
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    float v = amp * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
    for (std::size_t c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return out;
}

// The fixed seed makes the noise the same on each run.
inline std::vector<float> noise(std::size_t samples, float amp, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-amp, amp);
  std::vector<float> out(samples);
  for (auto& v : out) v = d(gen);
  return out;
}

// Polls `cond` until it holds or `timeout` passes.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline: it catches a condition that came true during the final
  // sleep, and gives a zero timeout one check.
  return cond();
}

// A file that can't be opened gives an empty vector, not an error.
inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Holds the first channel only, even when channels is larger. The format fields come from the last
// decoded frame and stay 0 if there was none.
struct DecodedFlac {
  std::vector<std::int32_t> samples;
  unsigned rate = 0;
  unsigned channels = 0;
  unsigned bits = 0;
  bool error = false;
};

// Decodes a whole FLAC file with libFLAC.
inline std::expected<DecodedFlac, std::string> decode_flac(const std::filesystem::path& path) {
  DecodedFlac out;
  FLAC__StreamDecoder* dec = FLAC__stream_decoder_new();
  if (!dec) return std::unexpected(std::string("no decoder"));
  auto write_cb = [](const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const buffer[],
                     void* ud) -> FLAC__StreamDecoderWriteStatus {
    auto* o = static_cast<DecodedFlac*>(ud);
    o->rate = frame->header.sample_rate;
    o->channels = frame->header.channels;
    o->bits = frame->header.bits_per_sample;
    for (unsigned i = 0; i < frame->header.blocksize; ++i) o->samples.push_back(buffer[0][i]);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  };
  // libFLAC can go on after a stream error, so decode_flac may answer a value with error set;
  // callers check both.
  auto error_cb = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* ud) {
    static_cast<DecodedFlac*>(ud)->error = true;
  };
  if (FLAC__stream_decoder_init_file(dec, path.c_str(), write_cb, nullptr, error_cb, &out) !=
      FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    FLAC__stream_decoder_delete(dec);
    return std::unexpected(std::string("cannot open ") + path.string());
  }
  bool ok = FLAC__stream_decoder_process_until_end_of_stream(dec);
  FLAC__stream_decoder_finish(dec);
  FLAC__stream_decoder_delete(dec);
  if (!ok) return std::unexpected(std::string("decoding failed"));
  return out;
}

// Total samples recorded in a FLAC file's STREAMINFO (0 in a provisional header).
inline std::uint64_t flac_header_total(const std::vector<std::uint8_t>& b) {
  // The "fLaC" marker (4 bytes), a block header (4) and STREAMINFO (34) make 42.
  if (b.size() < 42) return 0;
  // The count has 36 bits, most significant first: the low half of byte 21, then bytes 22 to 25.
  // With that half 0 and the bytes 00 00 3E 80 it is 16000.
  std::uint64_t v = b[21] & 0x0F;
  for (int i = 22; i < 26; ++i) v = (v << 8) | b[i];
  return v;
}

// The name goes into the shell line as it is, so it must be one plain word.
inline bool have_tool(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace capture_test
