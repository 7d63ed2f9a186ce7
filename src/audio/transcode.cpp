#include "audio/transcode.hpp"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <numeric>
#include <utility>

#include "platform/format.hpp"

namespace audio_transcode {

std::size_t chunk_frames_for(std::uint32_t from, std::uint32_t to) {
  if (from == 0 || to == 0) return 0;
  const std::uint64_t period = from / std::gcd(from, to);
  return static_cast<std::size_t>((CHUNK_REQUEST + period - 1) / period * period);
}

struct FixedChunkResampler::State {
  SpeexResamplerState* st = nullptr;
  ~State() {
    if (st) speex_resampler_destroy(st);
  }
};

std::expected<FixedChunkResampler, std::string> FixedChunkResampler::create(std::uint32_t from,
                                                                           std::uint32_t to) {
  for (std::uint32_t r : {from, to}) {
    if (r < MIN_RATE || r > MAX_RATE) return std::unexpected(fmtx::format("unsupported sample rate {} Hz", r));
  }
  FixedChunkResampler out;
  out.from_ = from;
  out.to_ = to;
  out.in_frames_ = chunk_frames_for(from, to);
  // A chunk is a whole number of rate periods, so the converter's phase is back at zero after every chunk
  // and each one yields exactly this many frames. The converter's latency is not skipped: skipping would
  // make the first chunk come out short.
  out.out_frames_ = static_cast<std::size_t>(static_cast<std::uint64_t>(out.in_frames_) * to / from);
  int err = 0;
  SpeexResamplerState* st = speex_resampler_init(1, from, to, SPEEX_RESAMPLER_QUALITY_DESKTOP, &err);
  if (!st || err != RESAMPLER_ERR_SUCCESS) {
    if (st) speex_resampler_destroy(st);
    return std::unexpected(std::string(speex_resampler_strerror(err)));
  }
  out.state_ = std::make_unique<State>();
  out.state_->st = st;
  return out;
}

FixedChunkResampler::FixedChunkResampler(FixedChunkResampler&&) noexcept = default;
FixedChunkResampler& FixedChunkResampler::operator=(FixedChunkResampler&&) noexcept = default;
FixedChunkResampler::~FixedChunkResampler() = default;

std::expected<void, std::string> FixedChunkResampler::process(const float* in, float* out) {
  if (!state_ || !state_->st) return std::unexpected(std::string("converter not initialised"));
  // At some rates the converter's first call takes a few frames fewer than the chunk while still giving a
  // full output: those frames wait in `carry_` and go in front of the next chunk, so nothing is lost or
  // fed twice and every call still answers exactly output_frames().
  const float* src = in;
  std::size_t avail = in_frames_;
  if (!carry_.empty()) {
    carry_.insert(carry_.end(), in, in + in_frames_);
    src = carry_.data();
    avail = carry_.size();
  }
  std::size_t taken = 0;
  std::size_t given = 0;
  while (given < out_frames_ && taken < avail) {
    auto in_len = static_cast<spx_uint32_t>(avail - taken);
    auto out_len = static_cast<spx_uint32_t>(out_frames_ - given);
    int err = speex_resampler_process_float(state_->st, 0, src + taken, &in_len, out + given, &out_len);
    if (err != RESAMPLER_ERR_SUCCESS) return std::unexpected(std::string(speex_resampler_strerror(err)));
    if (in_len == 0 && out_len == 0) break;
    taken += in_len;
    given += out_len;
  }
  const std::size_t left = avail - taken;
  if (given != out_frames_ || left > in_frames_) {
    return std::unexpected(fmtx::format("converter took {} of {} frames and gave {} of {}", taken, avail, given,
                                        out_frames_));
  }
  if (left == 0) {
    carry_.clear();
  } else if (src == carry_.data()) {
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(taken));
  } else {
    carry_.assign(in + taken, in + in_frames_);
  }
  return {};
}

Transcoder::Transcoder(Sink sink) : sink_(std::move(sink)) {}
Transcoder::Transcoder(Transcoder&&) noexcept = default;
Transcoder& Transcoder::operator=(Transcoder&&) noexcept = default;
Transcoder::~Transcoder() = default;

std::expected<void, std::string> Transcoder::ensure_converter(std::uint32_t rate) {
  if (converter_) return {};
  auto made = FixedChunkResampler::create(rate, TARGET_RATE);
  if (!made) {
    // The stream cannot go on: keep nothing, and answer the same failure from now on rather than piling up
    // input that will never be converted.
    failed_ = fmtx::format("resampler init failed: {}", made.error());
    pending_.clear();
    pending_.shrink_to_fit();
    return std::unexpected(*failed_);
  }
  converter_ = std::move(*made);
  output_.assign(converter_->output_frames(), 0.0f);
  return {};
}

std::expected<void, std::string> Transcoder::push(std::span<const float> interleaved, std::size_t channels,
                                                  std::uint32_t rate) {
  if (failed_) return std::unexpected(*failed_);
  if (rate == 0) {
    failed_ = std::string("resampler init failed: unsupported sample rate 0 Hz");
    pending_.clear();
    return std::unexpected(*failed_);
  }
  if (rate_ == 0) {
    rate_ = rate;
  } else if (rate != rate_) {
    return std::unexpected(
        fmtx::format("resample failed: the source rate changed from {} Hz to {} Hz", rate_, rate));
  }

  const std::size_t c = std::max<std::size_t>(channels, 1);
  const std::size_t frames = interleaved.size() / c;
  const std::size_t base = pending_.size();
  pending_.resize(base + frames);
  const float* src = interleaved.data();
  if (c == 1) {
    std::copy_n(src, frames, pending_.data() + base);
  } else {
    const float inv = static_cast<float>(c);
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < c; ++k) sum += src[f * c + k];
      pending_[base + f] = sum / inv;
    }
  }

  if (rate == TARGET_RATE) {
    std::expected<void, std::string> r{};
    if (!pending_.empty() && sink_) r = sink_(std::span<const float>(pending_));
    pending_.clear();
    return r;
  }
  if (auto made = ensure_converter(rate); !made) return made;
  return flush();
}

std::expected<void, std::string> Transcoder::flush() {
  if (!converter_) return {};
  const std::size_t h = converter_->input_frames();
  std::size_t pos = 0;
  std::expected<void, std::string> result{};
  while (pending_.size() - pos >= h) {
    auto done = converter_->process(pending_.data() + pos, output_.data());
    if (!done) {
      result = std::unexpected(fmtx::format("resample failed: {}", done.error()));
      break;
    }
    pos += h;
    if (sink_) {
      if (auto r = sink_(std::span<const float>(output_)); !r) {
        result = std::move(r);
        break;
      }
    }
  }
  // Leftover input (less than one chunk after a normal pass) moves to the front.
  if (pos > 0) pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
  return result;
}

std::expected<void, std::string> Transcoder::finish() {
  if (failed_) return std::unexpected(*failed_);
  if (!converter_ || pending_.empty()) return {};
  const std::size_t h = converter_->input_frames();
  const std::size_t rest = pending_.size() % h;
  if (rest != 0) pending_.resize(pending_.size() + (h - rest), 0.0f);
  return flush();
}

}  // namespace audio_transcode
