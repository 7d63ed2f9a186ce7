#include "audio/transcode.hpp"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <numeric>
#include <utility>

#include "platform/format.hpp"

namespace audio_transcode {

std::size_t chunk_frames_for(std::uint32_t from, std::uint32_t to) {
  if (from == 0 || to == 0) return 0;
  const std::uint64_t period = from / std::gcd(from, to);
  return static_cast<std::size_t>((CHUNK_REQUEST + period - 1) / period * period);
}

namespace {

// The converter's filter, as SpeexDSP designs it at its desktop quality: a Kaiser-windowed sinc (beta 10)
// of 80 taps, widened by the rate ratio when going down, cut at 92.2 % of the lower rate's Nyquist
// frequency going down and at 94 % going up.
constexpr std::size_t BASE_TAPS = 80;
constexpr double DOWN_BANDWIDTH = 0.922;
constexpr double UP_BANDWIDTH = 0.940;
constexpr double KAISER_BETA = 10.0;
// SpeexDSP computes the filter's phases on the fly, interpolating a coarse table, whenever the reduced
// ratio's denominator is above its oversampling factor (at most 32; the denominator is 160 for 44.1 kHz ->
// 16 kHz), which costs about four times the work of a precomputed phase table. Ratios whose full table
// stays this small get one here; the others (odd rates such as 48,001 Hz) stay with SpeexDSP.
constexpr std::size_t MAX_TABLE_FLOATS = std::size_t{1} << 19;  // 2 MiB

double bessel_i0(double x) {
  double sum = 1.0, term = 1.0;
  const double q = x * x / 4.0;
  for (int k = 1; k < 200 && term > sum * 1e-17; ++k) {
    term *= q / (static_cast<double>(k) * k);
    sum += term;
  }
  return sum;
}

// One tap of the windowed sinc at offset x (in input samples) from the output's position.
double windowed_sinc(double cutoff, double x, std::size_t taps) {
  const double half = static_cast<double>(taps) / 2.0;
  if (std::fabs(x) < 1e-6) return cutoff;
  if (std::fabs(x) > half) return 0.0;
  const double t = x / half;
  const double window = bessel_i0(KAISER_BETA * std::sqrt(std::max(0.0, 1.0 - t * t))) / bessel_i0(KAISER_BETA);
  const double xx = std::numbers::pi * x * cutoff;
  return cutoff * std::sin(xx) / xx * window;
}

// The dot product of `n` (a multiple of 8) taps and samples, in two sets of eight lanes that the compiler
// keeps in vector registers. On x86-64 a second build of it for AVX2 is chosen at load time where the
// processor has it; both add the same products in the same order, so they give the same result.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
float dot(const float* taps, const float* samples, std::size_t n) {
  float a[8] = {}, b[8] = {};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (std::size_t k = 0; k < 8; ++k) a[k] += taps[i + k] * samples[i + k];
    for (std::size_t k = 0; k < 8; ++k) b[k] += taps[i + 8 + k] * samples[i + 8 + k];
  }
  if (i < n) {
    for (std::size_t k = 0; k < 8; ++k) a[k] += taps[i + k] * samples[i + k];
  }
  for (std::size_t k = 0; k < 8; ++k) a[k] += b[k];
  return ((a[0] + a[4]) + (a[1] + a[5])) + ((a[2] + a[6]) + (a[3] + a[7]));
}

// A polyphase converter with one precomputed set of taps per phase of the reduced ratio num/den. Its
// arithmetic follows SpeexDSP's own direct mode: output k is taken at input position k * num / den over the
// last `taps` samples, starting with taps - 1 zeros of history, so the output count and the delay
// (taps / 2 input samples) are the same.
struct PhaseTable {
  std::size_t taps = 0;
  std::uint32_t num = 0, den = 0;
  std::vector<float> table;   // den x taps
  std::vector<float> window;  // taps - 1 samples of history, then the chunk

  static std::optional<PhaseTable> make(std::uint32_t from, std::uint32_t to, std::size_t chunk) {
    const std::uint32_t g = std::gcd(from, to);
    PhaseTable p;
    p.num = from / g;
    p.den = to / g;
    double cutoff = UP_BANDWIDTH;
    std::uint64_t taps = BASE_TAPS;
    if (p.num > p.den) {
      cutoff = DOWN_BANDWIDTH * p.den / p.num;
      taps = taps * p.num / p.den;
      taps = ((taps - 1) & ~std::uint64_t{7}) + 8;
    }
    if (taps * p.den > MAX_TABLE_FLOATS) return std::nullopt;
    p.taps = static_cast<std::size_t>(taps);
    p.table.resize(p.taps * p.den);
    const auto half = static_cast<std::int64_t>(p.taps / 2);
    for (std::uint32_t i = 0; i < p.den; ++i) {
      for (std::size_t j = 0; j < p.taps; ++j) {
        const double x = static_cast<double>(static_cast<std::int64_t>(j) - half + 1) - static_cast<double>(i) / p.den;
        p.table[i * p.taps + j] = static_cast<float>(windowed_sinc(cutoff, x, p.taps));
      }
    }
    p.window.assign(p.taps - 1 + chunk, 0.0f);
    return p;
  }

  // One chunk (a whole number of rate periods) in, `out_frames` out; the phase is back at zero after it.
  void process(const float* in, std::size_t in_frames, float* out, std::size_t out_frames) {
    float* w = window.data();
    std::copy_n(in, in_frames, w + taps - 1);
    const std::uint32_t int_advance = num / den;
    const std::uint32_t frac_advance = num % den;
    std::size_t pos = 0;
    std::uint32_t frac = 0;
    for (std::size_t k = 0; k < out_frames; ++k) {
      out[k] = dot(table.data() + static_cast<std::size_t>(frac) * taps, w + pos, taps);
      pos += int_advance;
      frac += frac_advance;
      if (frac >= den) {
        frac -= den;
        ++pos;
      }
    }
    std::copy(w + in_frames, w + in_frames + taps - 1, w);
  }
};

}  // namespace

struct FixedChunkResampler::State {
  SpeexResamplerState* st = nullptr;
  std::optional<PhaseTable> phases;  // used instead of SpeexDSP where it fits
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
  out.state_ = std::make_unique<State>();
  out.state_->phases = PhaseTable::make(from, to, out.in_frames_);
  if (out.state_->phases) return out;
  int err = 0;
  SpeexResamplerState* st = speex_resampler_init(1, from, to, SPEEX_RESAMPLER_QUALITY_DESKTOP, &err);
  if (!st || err != RESAMPLER_ERR_SUCCESS) {
    if (st) speex_resampler_destroy(st);
    return std::unexpected(std::string(speex_resampler_strerror(err)));
  }
  out.state_->st = st;
  return out;
}

FixedChunkResampler::FixedChunkResampler(FixedChunkResampler&&) noexcept = default;
FixedChunkResampler& FixedChunkResampler::operator=(FixedChunkResampler&&) noexcept = default;
FixedChunkResampler::~FixedChunkResampler() = default;

std::expected<void, std::string> FixedChunkResampler::process(const float* in, float* out) {
  if (state_ && state_->phases) {
    state_->phases->process(in, in_frames_, out, out_frames_);
    return {};
  }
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
