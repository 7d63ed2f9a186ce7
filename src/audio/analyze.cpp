/*
 * Reduces decoded audio to a fixed number of normalised peaks and a duration. Each buffer is
 * folded into group peaks as it arrives, so the samples themselves are not kept; finish then
 * closes the open group, spreads the groups over the buckets and scales them. An accumulator
 * serves one stream, with finish called once after the last buffer. The file-level functions feed
 * it from the decoder and turn a failed pool job into error text.
 */
#include "audio/analyze.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <future>
#include <limits>

#include "platform/format.hpp"
#include "runtime/task.hpp"

namespace audio_analyze {

namespace {

// Width must be the byte size of one F sample, since the addresses are computed from it. The open
// group lives in acc, so a group may span buffers.
template <audio::DecodedFormat F, std::size_t Width>
void fold_frames(PeakAccumulator& acc, const audio::DecodedBuffer& b) {
  const unsigned channels = b.channels;
  for (std::size_t f = 0; f < b.frames; ++f) {
    float value = 0.0f;
    if (channels > 0) {
      auto at = [&](unsigned c) {
        return b.planar ? b.planes[c] + f * Width : b.planes[0] + (f * channels + c) * Width;
      };
      value = std::fabs(audio::meter_value<F>(at(0)));
      // Every comparison with NaN is false, so a NaN kept here would hide the other channels.
      if (std::isnan(value)) value = 0.0f;
      for (unsigned c = 1; c < channels; ++c) {
        float v = std::fabs(audio::meter_value<F>(at(c)));
        if (v > value) value = v;  // a NaN never raises the value
      }
    }
    if (value > acc.group_max) acc.group_max = value;
    if (++acc.group_frames == acc.frames_per_group) {
      acc.group_peaks.push_back(acc.group_max);
      acc.group_max = 0.0f;
      acc.group_frames = 0;
    }
  }
}

}  // namespace

void PeakAccumulator::push_buffer(const audio::DecodedBuffer& buffer, std::uint32_t rate) {
  using audio::DecodedFormat;
  // At 48,000 Hz a group is 187 frames; at 8,000 Hz the quotient 31 is raised to 64.
  if (frames_per_group == 0) {
    frames_per_group = std::max<std::uint64_t>(64, rate / 256);
  }
  total_frames += buffer.frames;
  if (buffer.frames == 0) return;
  switch (buffer.format) {
    case DecodedFormat::u8:
      fold_frames<DecodedFormat::u8, 1>(*this, buffer);
      break;
    case DecodedFormat::s16:
      fold_frames<DecodedFormat::s16, 2>(*this, buffer);
      break;
    case DecodedFormat::s32:
      fold_frames<DecodedFormat::s32, 4>(*this, buffer);
      break;
    case DecodedFormat::s64:
      fold_frames<DecodedFormat::s64, 8>(*this, buffer);
      break;
    case DecodedFormat::f32:
      fold_frames<DecodedFormat::f32, 4>(*this, buffer);
      break;
    case DecodedFormat::f64:
      fold_frames<DecodedFormat::f64, 8>(*this, buffer);
      break;
  }
}

std::expected<AudioAnalysis, std::string> PeakAccumulator::finish(std::uint32_t rate) {
  // Without this partial group, a file shorter than one group would count as having no samples.
  if (group_frames != 0) {
    group_peaks.push_back(group_max);
    group_max = 0.0f;
    group_frames = 0;
  }
  const std::size_t n = group_peaks.size();
  if (n == 0) return std::unexpected(std::string("decoded zero samples"));

  std::vector<float> values(PEAK_BUCKETS, 0.0f);
  if (n > PEAK_BUCKETS) {
    const double dn = static_cast<double>(n);
    for (std::size_t i = 0; i < PEAK_BUCKETS; ++i) {
      // Rounding outwards lets neighbouring buckets share a group, so none is skipped: with 720
      // groups, bucket 0 takes groups 0 and 1, bucket 1 takes 1 and 2.
      auto start = static_cast<std::size_t>(std::floor(static_cast<double>(i) * dn / PEAK_BUCKETS));
      auto end = static_cast<std::size_t>(std::ceil(static_cast<double>(i + 1) * dn / PEAK_BUCKETS));
      end = std::min(end, n);
      if (end <= start) end = start + 1;
      float m = 0.0f;
      for (std::size_t k = start; k < end && k < n; ++k) m = std::max(m, group_peaks[k]);
      values[i] = m;
    }
  } else {
    // With 480 groups or fewer each fills one bucket, and the rest stay zero.
    std::copy(group_peaks.begin(), group_peaks.end(), values.begin());
  }

  const float top = *std::max_element(values.begin(), values.end());
  // Near silence stays unscaled, which also avoids dividing by zero.
  if (top > 1e-6f) {
    for (float& v : values) {
      float r = v / top;
      if (std::isnan(r)) r = 1.0f;  // an infinite sample against an infinite maximum
      v = std::clamp(r, 0.0f, 1.0f);
    }
  }

  AudioAnalysis out;
  if (rate != 0) {
    const double ms = std::round(static_cast<double>(total_frames) * 1000.0 / static_cast<double>(rate));
    constexpr double kMax = 18446744073709551616.0;  // 2^64
    // Converting a double of 2^64 or more to the integer type would be undefined, so the duration
    // saturates.
    out.duration_ms = ms >= kMax ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(ms);
  }
  out.peaks = std::move(values);
  return out;
}

std::expected<AudioAnalysis, std::string> analyze_file(const std::filesystem::path& path) {
  PeakAccumulator acc;
  std::uint32_t rate = 0;
  auto decoded =
      audio::decode_audio_file(path, [&](const audio::DecodedBuffer& buf) -> std::expected<void, std::string> {
        rate = buf.sample_rate;
        acc.push_buffer(buf, rate);
        return {};
      });
  if (!decoded) return std::unexpected(decoded.error());
  return acc.finish(rate);
}

std::expected<AudioAnalysis, std::string> analyze_audio_file(const std::filesystem::path& canonical_path) {
  try {
    auto job = rt::blocking_pool().submit([path = canonical_path] { return analyze_file(path); });
    // Rethrows whatever the job threw, for the handlers below.
    return job.get();
  } catch (const std::future_error& e) {
    return std::unexpected(fmtx::format("analyze task: {}", e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(fmtx::format("analyze task: {}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("analyze task: the analysis failed unexpectedly"));
  }
}

}  // namespace audio_analyze
