#pragma once
// Conversion of captured or decoded audio to the 16 kHz mono float stream everything else works on.
//
// A Transcoder takes interleaved float batches at the device's (or file's) rate and channel count, mixes
// whole frames down to mono, and runs them through a fixed-chunk sample-rate converter: the converter always
// takes exactly `chunk_frames()` input frames per call and answers exactly chunk_frames() * 16000 / rate
// output frames, so a batch boundary never changes what comes out. The converter's delay stays in the
// output (it starts with the filter's latency), and the zero padding added at the finish is converted too.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace audio_transcode {

// Every conversion in the program ends at this rate.
inline constexpr std::uint32_t TARGET_RATE = 16000;
// The converter is asked for chunks of this many input frames (rounded up to a whole period of the rates).
inline constexpr std::size_t CHUNK_REQUEST = 1024;
// Rates outside this range are refused: nothing real records there, and a rate of a few hertz would make
// the converter's chunks absurdly large.
inline constexpr std::uint32_t MIN_RATE = 1000;
inline constexpr std::uint32_t MAX_RATE = 768000;

// Input frames per conversion call for `from` -> `to`: the smallest multiple of from / gcd(from, to) that is
// not below CHUNK_REQUEST (1,026 for 48 kHz -> 16 kHz). 0 when either rate is 0.
std::size_t chunk_frames_for(std::uint32_t from, std::uint32_t to);

// One-channel synchronous converter with fixed input chunks (SpeexDSP underneath).
class FixedChunkResampler {
 public:
  // Fails with the converter's own text (e.g. "unsupported sample rate 0 Hz").
  static std::expected<FixedChunkResampler, std::string> create(std::uint32_t from, std::uint32_t to);

  FixedChunkResampler(FixedChunkResampler&&) noexcept;
  FixedChunkResampler& operator=(FixedChunkResampler&&) noexcept;
  ~FixedChunkResampler();

  std::size_t input_frames() const { return in_frames_; }
  std::size_t output_frames() const { return out_frames_; }
  std::uint32_t from_rate() const { return from_; }
  std::uint32_t to_rate() const { return to_; }

  // Takes input_frames() new samples and writes exactly output_frames() samples. Frames the converter did
  // not take in one call are kept and used first in the next one.
  std::expected<void, std::string> process(const float* in, float* out);

 private:
  FixedChunkResampler() = default;
  struct State;
  std::unique_ptr<State> state_;
  std::uint32_t from_ = 0;
  std::uint32_t to_ = 0;
  std::size_t in_frames_ = 0;
  std::size_t out_frames_ = 0;
  std::vector<float> carry_;  // input frames the converter has not taken yet (a few at most)
};

// Receives 16 kHz mono floats; an error ends the push that delivered them.
using Sink = std::function<std::expected<void, std::string>(std::span<const float>)>;

class Transcoder {
 public:
  explicit Transcoder(Sink sink);
  Transcoder(Transcoder&&) noexcept;
  Transcoder& operator=(Transcoder&&) noexcept;
  ~Transcoder();

  // Mixes the whole frames of `interleaved` to mono (a trailing partial frame is ignored) and passes them
  // on: straight to the sink at 16 kHz, otherwise through the converter, made at the first batch that
  // needs it. Errors: "resampler init failed: {}" (the stream has failed: this and every later push and
  // the finish answer it again, and no input is kept), "resample failed: {}", or the sink's own error.
  // All batches of one stream must have one rate; a batch at another rate is refused and dropped.
  std::expected<void, std::string> push(std::span<const float> interleaved, std::size_t channels,
                                        std::uint32_t rate);

  // Converts every full chunk of pending input and hands the output to the sink.
  std::expected<void, std::string> flush();

  // End of input: when a converter exists and input is pending, pads it with zeros to exactly one chunk
  // and flushes it, so the last partial chunk is heard too.
  std::expected<void, std::string> finish();

  bool has_converter() const { return converter_.has_value(); }
  // The converter's chunk in input frames (0 before a converter exists).
  std::size_t chunk_frames() const { return converter_ ? converter_->input_frames() : 0; }
  // Mono input frames waiting for the converter.
  std::size_t pending_frames() const { return pending_.size(); }

 private:
  std::expected<void, std::string> ensure_converter(std::uint32_t rate);

  Sink sink_;
  std::vector<float> pending_;
  std::vector<float> output_;
  std::optional<FixedChunkResampler> converter_;
  std::uint32_t rate_ = 0;               // rate of the first batch; later batches must match it
  std::optional<std::string> failed_;   // set once the converter could not be made
};

}  // namespace audio_transcode
