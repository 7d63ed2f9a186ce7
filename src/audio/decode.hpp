#pragma once
// Decoding of whole audio and video files (FFmpeg underneath, hidden here). One decode loop serves the
// waveform analysis, the 16 kHz WAV for the local engine and the re-cutting of saved recordings into parts.
//
// The decoder only ever reads the one byte source it is given: the container formats are limited to a
// fixed list of audio-capable ones, no network or file protocol is reachable, and any attempt of a
// demuxer to open another file or URL named inside the media (playlists, references) is refused.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/transcode.hpp"
#include "records/transcripts.hpp"
#include "store/vault.hpp"

namespace audio {

// Sample layout of a decoded buffer, as the codec produced it.
enum class DecodedFormat { u8, s16, s32, s64, f32, f64 };

// One decoded buffer; it only lives for the duration of the sink call that receives it.
struct DecodedBuffer {
  DecodedFormat format = DecodedFormat::f32;
  bool planar = false;            // planar: planes[c] holds channel c; else planes[0] holds all, interleaved
  unsigned channels = 0;          // may be 0 (treated as one channel where a count is needed)
  std::size_t frames = 0;         // sample instants across all channels
  std::uint32_t sample_rate = 0;  // the track's rate
  const std::uint8_t* const* planes = nullptr;

  // Sample `ch` of frame `frame` as a float for the peak meter: u8 (x-128)*2^-7, s16 x/32767,
  // s32 x*2^-31 (24-bit codecs deliver left-aligned 32-bit samples), s64 x*2^-63, floats as they are.
  float peak_sample(std::size_t frame, unsigned ch) const;

  // Copies the buffer into `out` as interleaved floats in [-1, 1] (u8 (x-128)/128, s16 x/32768,
  // s32 x/2^31, s64 x/2^63, floats as they are); `out` only grows, so it can be reused across buffers.
  // Answers the filled part of `out`.
  std::span<const float> to_interleaved_f32(std::vector<float>& out) const;
};

// The peak meter's value of one stored sample of format F (the table of DecodedBuffer::peak_sample).
template <DecodedFormat F>
inline float meter_value(const std::uint8_t* p) {
  if constexpr (F == DecodedFormat::u8) {
    return static_cast<float>(static_cast<int>(*p) - 128) * 0x1p-7f;
  } else if constexpr (F == DecodedFormat::s16) {
    std::int16_t v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<float>(v) / 32767.0f;
  } else if constexpr (F == DecodedFormat::s32) {
    std::int32_t v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<float>(v) * 0x1p-31f;
  } else if constexpr (F == DecodedFormat::s64) {
    std::int64_t v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<float>(v) * 0x1p-63f;
  } else if constexpr (F == DecodedFormat::f32) {
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
  } else {
    double v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<float>(v);
  }
}

// Receives each decoded buffer. Its first error is kept: decoding goes on to the end of the file, but no
// further buffer reaches the sink, and that error is the result of the decode.
using DecodeSink = std::function<std::expected<void, std::string>(const DecodedBuffer&)>;

// Decoded audio past this length is refused ("Audio longer than 12 hours can't be processed."), so that
// a small, highly compressed file cannot make the decoder's users grow without bound.
inline constexpr std::uint64_t MAX_DECODED_SECONDS = 12 * 3600;

// No single allocation of the decoder may exceed this (sizes inside the media are never trusted beyond it);
// a file that needs more is refused with the text below. Larger than any table a 12-hour file needs.
inline constexpr std::size_t MAX_DECODER_ALLOCATION = std::size_t{64} << 20;
inline constexpr std::string_view kTooMuchMemory = "Audio that needs this much memory to decode can't be processed.";
// A decode reads at most the file's size plus a little (for seeking back), and gives up after a long stretch
// without any decoded audio (a header followed by megabytes of empty chunks, which the WAV reader walks eight
// bytes at a time): such a file is refused with this text.
struct ScanLimits {
  std::uint64_t reread_allowance = std::uint64_t{64} << 20;
  // Larger than any header the containers need before their first audio (an MP4 index of 12 hours).
  std::uint64_t max_bytes_without_audio = std::uint64_t{64} << 20;
};
inline constexpr std::string_view kTooLittleAudio = "Not a supported audio file: it holds too little audio for its size.";
// Decoding ends with this text once the program exits (rt::exit_token).
inline constexpr std::string_view kStoppedAtExit = "decode: stopped because the app is closing";

// The decode loop over the file at `path` (opened with vault::open_media_source, so a vault container
// is decrypted in memory). Errors: the opener's text, "Not a supported audio file." (with the diagnostic
// "[audio] probe failed for {}: {}" when the format is not recognised), "missing sample rate",
// "decoder: {}", "read: {}", "decode: {}", the length limit above, the bounds above, "read {path}: the file
// is larger than 2 GB" (the limit of whole-file reads), or the sink's first error.
// Runs on the calling thread (a blocking-pool thread).
std::expected<void, std::string> decode_audio_file(const std::filesystem::path& path, const DecodeSink& sink);

// The same loop over an already opened source. `path` is only used for the format hint (its extension)
// and the diagnostic line. Answers the track's sample rate.
std::expected<std::uint32_t, std::string> decode_source(vault::MediaSource& source, const std::filesystem::path& path,
                                                        const DecodeSink& sink, const ScanLimits& limits = {});

// What the re-cutting of a saved file into parts hands the decoder: its transcoder (whose sink is the part
// chunker of that file) and the slot for the first conversion or chunking error.
struct PartSink {
  audio_transcode::Transcoder& transcoder;
  std::optional<std::string>& error;
};

// Decodes the file and pushes every buffer (as interleaved floats) into the sink's transcoder while its
// error slot is empty; the first error goes into the slot and the file is still read to its end. The
// caller finishes the transcoder and reads the slot afterwards. Answers the track's sample rate, or an
// error of the decode loop.
std::expected<std::uint32_t, std::string> decode_file_for_parts(const std::filesystem::path& path, PartSink sink);

// Decodes the file into a complete 16 kHz mono 16-bit PCM WAV in memory, gathering its analysis on the
// way. Errors: those of the decode loop, "wav writer init failed: {}", "resampler init failed: {}",
// "resample failed: {}", "wav write failed: {}", "decoded zero samples", "wav finalize failed: {}".
std::expected<std::pair<std::vector<std::uint8_t>, AudioAnalysis>, std::string> decode_file_to_wav(
    const std::filesystem::path& path);

}  // namespace audio
