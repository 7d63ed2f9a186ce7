/*
 * Brings audio parts into upload form and cuts a saved file into such parts. While a file is
 * decoded, the transcoder hands float blocks to on_decoded_samples, which converts them, feeds the
 * chunker and sends a part whenever the chunker returns a cut. SplitContext carries chunker,
 * sender and scratch buffer from block to block. After the last block the transcoder is finished
 * first, then the chunker's remainder is sent.
 */
#include "dictation/parts.hpp"

#include <algorithm>
#include <utility>

#include "audio/decode.hpp"
#include "audio/files.hpp"
#include "audio/transcode.hpp"

namespace {

// Negates in 32 bits because -32768 has no positive counterpart in 16 bits; it comes out as 32768.
std::uint32_t magnitude(std::int16_t s) {
  return s < 0 ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(s)) : static_cast<std::uint32_t>(s);
}

}  // namespace

namespace parts {

void normalize_peak(std::vector<std::int16_t>& samples) {
  std::uint32_t peak = 0;
  for (auto s : samples) peak = std::max(peak, magnitude(s));
  const float ratio = static_cast<float>(peak) / 32767.0f;
  // Peak 32 gives 0.00098 and stays untouched, as does silence, so the division below never sees
  // zero. Peak 3277 gives 0.1 and a gain of about 7, which lifts it to about 22936.
  if (!(ratio > 0.001f && ratio < 0.3f)) return;
  const float gain = 0.7f / ratio;
  for (auto& s : samples) {
    float v = static_cast<float>(s) * gain;
    v = std::clamp(v, -32768.0f, 32767.0f);
    s = static_cast<std::int16_t>(v);
  }
}

bool keep_audible(std::span<const std::int16_t> samples) {
  return std::any_of(samples.begin(), samples.end(), [](std::int16_t s) { return magnitude(s) >= 32; });
}

bool keep_audible(const AudioPart& part) { return keep_audible(std::span<const std::int16_t>(part.samples)); }

}  // namespace parts

std::expected<EncodedPart, std::string> encode_part_for_upload(AudioPart part) {
  parts::normalize_peak(part.samples);
  if (part.as_wav) {
    auto bytes = audio::encode_wav_i16(part.samples, audio_transcode::TARGET_RATE);
    if (!bytes) return std::unexpected(bytes.error());
    return EncodedPart{std::move(*bytes), "part.wav", "audio/wav"};
  }
  auto bytes = audio::flac_encode_buffer(part.samples);
  if (!bytes) return std::unexpected(bytes.error());
  return EncodedPart{std::move(*bytes), "part.flac", "audio/flac"};
}

namespace parts {

std::expected<void, std::string> send_part_blocking(PartSender& sender, std::vector<std::int16_t> samples,
                                                    bool as_wav) {
  if (!sender.send(AudioPart{std::move(samples), as_wav})) return std::unexpected(std::string(kStopped));
  return {};
}

std::expected<void, std::string> on_decoded_samples(SplitContext& ctx, std::span<const float> block) {
  audio::f32_to_i16(block, ctx.scratch);
  auto cut = ctx.chunker.push(ctx.scratch);
  if (!cut) return {};
  return send_part_blocking(ctx.sender, std::move(*cut), ctx.as_wav);
}

std::expected<void, std::string> split_file_blocking(const std::filesystem::path& path, bool as_wav,
                                                     PartSender sender) {
  // Declared before the transcoder, whose callback refers to it, so it is destroyed after it. Its
  // sender goes with it on return, which releases this end of the channel.
  SplitContext ctx;
  ctx.sender = std::move(sender);
  ctx.as_wav = as_wav;
  audio_transcode::Transcoder transcoder(
      [&ctx](std::span<const float> block) { return on_decoded_samples(ctx, block); });
  std::optional<std::string> error;
  auto decoded = audio::decode_file_for_parts(path, audio::PartSink{transcoder, error});
  if (!decoded) return std::unexpected(decoded.error());
  if (error) return std::unexpected(*error);
  // Must precede the look at the chunker: blocks delivered while finishing still land there and
  // belong to the remainder.
  if (auto done = transcoder.finish(); !done) return std::unexpected(done.error());
  if (!ctx.chunker.buffer().empty()) {
    return send_part_blocking(ctx.sender, ctx.chunker.take_buffer(), ctx.as_wav);
  }
  return {};
}

}  // namespace parts
