// The peak meter and the sample conversions of decoded buffers, on hand-made buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "audio/analyze.hpp"
#include "audio/decode.hpp"

namespace {

using audio::DecodedBuffer;
using audio::DecodedFormat;
using audio_analyze::PeakAccumulator;

// Interleaved samples of one type, kept alive for the buffer that points into them.
template <class T>
struct Held {
  std::vector<T> samples;
  // Interleaved data needs just one plane, but the buffer takes the address of a plane pointer, so
  // that pointer has to live somewhere as long as the buffer does.
  const std::uint8_t* plane = nullptr;
  DecodedBuffer buf;

  // The buffer points at this object's own plane member, so a Held must stay where it was built: a
  // copy's or moved-to object's buffer would still refer to the old one. The frame count is
  // samples per channel, so 6 samples in 2 channels make 3 frames; zero channels skips the
  // division.
  Held(std::vector<T> s, DecodedFormat fmt, unsigned channels, std::uint32_t rate = 16000) : samples(std::move(s)) {
    plane = reinterpret_cast<const std::uint8_t*>(samples.data());
    buf.format = fmt;
    buf.planar = false;
    buf.channels = channels;
    buf.frames = channels ? samples.size() / channels : samples.size();
    buf.sample_rate = rate;
    buf.planes = &plane;
  }
};

// Returning the temporary directly builds it in the caller's variable, with no copy or move, which
// keeps the internal pointers valid.
Held<float> mono(std::vector<float> s, std::uint32_t rate = 16000) {
  return Held<float>(std::move(s), DecodedFormat::f32, 1, rate);
}

// The expected sizes are the rate divided by 256, rounded down, and never under 64: 16639 gives
// 64, 16640 gives 65, and 8000 would give 31 but is raised to 64.
TEST(PeakAccumulator, GroupSizeFollowsTheRateWithAFloorOf64) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t frames_per_group;
  } cases[] = {{8000, 64}, {16000, 64}, {16639, 64}, {16640, 65}, {44100, 172}, {48000, 187}, {96000, 375}};
  for (const auto& c : cases) {
    PeakAccumulator acc;
    auto h = mono({0.5f}, c.rate);
    acc.push_buffer(h.buf, c.rate);
    EXPECT_EQ(acc.frames_per_group, c.frames_per_group) << c.rate;
    // Fixed after the first buffer, whatever rate a later call names.
    acc.push_buffer(h.buf, 8000);
    EXPECT_EQ(acc.frames_per_group, c.frames_per_group) << c.rate;
  }
}

TEST(PeakAccumulator, OneSecondAt16kHzFillsTheFirst250Buckets) {
  std::vector<float> s(16000);
  // A group of 64 samples covers 19.2 radians, about three periods, so each group comes close to
  // the full 0.25 and passes 0.5 once scaled.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.25f * std::sin(static_cast<float>(i) * 0.3f);
  PeakAccumulator acc;
  // Fed in uneven buffers: groups run across buffer boundaries.
  for (std::size_t at = 0; at < s.size(); at += 1000) {
    // 1000 frames are 15 groups and 40 frames over, so the meter must carry a partly filled group
    // from one buffer to the next. Each buffer is gone after its pass.
    auto h = mono(std::vector<float>(s.begin() + at, s.begin() + std::min(s.size(), at + 1000)));
    acc.push_buffer(h.buf, 16000);
  }
  auto a = acc.finish(16000);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->duration_ms, 1000u);
  ASSERT_EQ(a->peaks.size(), 480u);
  EXPECT_FLOAT_EQ(*std::max_element(a->peaks.begin(), a->peaks.end()), 1.0f);
  for (std::size_t i = 0; i < 250; ++i) EXPECT_GT(a->peaks[i], 0.5f) << i;
  for (std::size_t i = 250; i < 480; ++i) EXPECT_EQ(a->peaks[i], 0.0f) << i;
}

TEST(PeakAccumulator, ManyGroupsAreReducedToTheLargestPerBucket) {
  // 960 groups of 64 frames: every bucket spans two groups; only group 7 (bucket 3) is loud.
  std::vector<float> s(960 * 64, 0.1f);
  // The loud group is negative to show that peaks measure magnitude: 0.8 becomes 1.0, and the
  // quiet groups become 0.1 / 0.8 = 0.125.
  for (std::size_t i = 7 * 64; i < 8 * 64; ++i) s[i] = -0.8f;
  PeakAccumulator acc;
  auto h = mono(s);
  acc.push_buffer(h.buf, 16000);
  auto a = acc.finish(16000);
  ASSERT_TRUE(a);
  EXPECT_FLOAT_EQ(a->peaks[3], 1.0f);
  EXPECT_FLOAT_EQ(a->peaks[0], 0.125f);
  EXPECT_FLOAT_EQ(a->peaks[479], 0.125f);
  EXPECT_EQ(a->duration_ms, 3840u);
}

TEST(PeakAccumulator, ALastShortGroupCountsAndTheDurationRoundsHalfAway) {
  struct Case {
    std::size_t frames;
    std::uint32_t rate;
    std::uint64_t duration_ms;
    std::size_t groups;
  } cases[] = {
      {65, 16000, 4, 2},  // 4.0625 ms, a full group and one of a single frame
      {1, 2000, 1, 1},    // 0.5 ms rounds up
      {22, 44100, 0, 1},  // 0.4988 ms
      {44100, 44100, 1000, 257},
  };
  for (const auto& c : cases) {
    PeakAccumulator acc;
    auto h = mono(std::vector<float>(c.frames, 0.5f), c.rate);
    acc.push_buffer(h.buf, c.rate);
    auto a = acc.finish(c.rate);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->duration_ms, c.duration_ms) << c.frames << "@" << c.rate;
    EXPECT_EQ(acc.group_peaks.size(), c.groups);
    // Each group peaks at 0.5 and is scaled to 1.0. With at most 257 groups for 480 buckets none
    // are merged, so the number of ones equals the number of groups, the short last one included.
    EXPECT_EQ(std::count(a->peaks.begin(), a->peaks.end(), 1.0f), static_cast<long>(c.groups));
  }
}

TEST(PeakAccumulator, SilenceStaysZeroAndNothingDecodedFails) {
  PeakAccumulator silent;
  auto h = mono(std::vector<float>(8000, 0.0f));
  silent.push_buffer(h.buf, 16000);
  auto a = silent.finish(16000);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->duration_ms, 500u);
  EXPECT_EQ(std::count(a->peaks.begin(), a->peaks.end(), 0.0f), 480);

  // Below the 1e-6 threshold nothing is scaled either.
  PeakAccumulator faint;
  auto f = mono(std::vector<float>(64, 5e-7f));
  faint.push_buffer(f.buf, 16000);
  EXPECT_FLOAT_EQ(faint.finish(16000)->peaks[0], 5e-7f);

  // Silence is a valid result, but a meter that never received a frame has to return an error.
  PeakAccumulator empty;
  auto none = empty.finish(16000);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "decoded zero samples");
}

TEST(PeakAccumulator, NanInTheFirstChannelCountsAsZeroAndInfinityStaysFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Stereo: frame values 0 (NaN, NaN), 0.5 (NaN, 0.5), 0.25 (0.25, NaN).
  PeakAccumulator acc;
  Held<float> st({nan, nan, nan, 0.5f, 0.25f, nan}, DecodedFormat::f32, 2);
  acc.push_buffer(st.buf, 16000);
  auto a = acc.finish(16000);
  ASSERT_TRUE(a);
  EXPECT_FLOAT_EQ(a->peaks[0], 1.0f);
  // The group peaks keep their unscaled values even after finish; only the returned peaks are
  // normalised.
  EXPECT_EQ(acc.group_peaks[0], 0.5f);

  PeakAccumulator loud;
  // Two groups of 64, with the infinity in the first. Dividing infinity by itself would give NaN,
  // so the loud bucket is expected to be exactly 1 and the ordinary 0.5 next to it to vanish to 0.
  std::vector<float> s(128, 0.5f);
  s[3] = inf;
  auto h = mono(s);
  loud.push_buffer(h.buf, 16000);
  auto b = loud.finish(16000);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->peaks[0], 1.0f);
  EXPECT_EQ(b->peaks[1], 0.0f);
  for (float v : b->peaks) EXPECT_TRUE(std::isfinite(v));
}

TEST(DecodedBuffer, ConvertsEachSampleFormat) {
  // peak_sample follows the meter's table; to_interleaved_f32 the plain [-1, 1] conversion.
  Held<std::uint8_t> u8({0, 128, 255}, DecodedFormat::u8, 1);
  EXPECT_FLOAT_EQ(u8.buf.peak_sample(0, 0), -1.0f);
  EXPECT_FLOAT_EQ(u8.buf.peak_sample(1, 0), 0.0f);
  EXPECT_FLOAT_EQ(u8.buf.peak_sample(2, 0), 127.0f / 128.0f);

  // The two conversions use different divisors for 16-bit samples. The meter divides by 32767, so
  // -32768 lands slightly below -1, while the interleaved output divides by 32768 and gives
  // exactly -1.
  Held<std::int16_t> s16({32767, -32768, 16384}, DecodedFormat::s16, 1);
  EXPECT_FLOAT_EQ(s16.buf.peak_sample(0, 0), 1.0f);
  EXPECT_FLOAT_EQ(s16.buf.peak_sample(1, 0), -32768.0f / 32767.0f);
  std::vector<float> out;
  auto f = s16.buf.to_interleaved_f32(out);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_FLOAT_EQ(f[1], -1.0f);
  EXPECT_FLOAT_EQ(f[2], 0.5f);

  Held<std::int32_t> s32({std::numeric_limits<std::int32_t>::min(), 1 << 30}, DecodedFormat::s32, 1);
  EXPECT_FLOAT_EQ(s32.buf.peak_sample(0, 0), -1.0f);
  EXPECT_FLOAT_EQ(s32.buf.peak_sample(1, 0), 0.5f);

  // Two channels make this a single frame. The arguments are frame, then channel, and the sign is
  // kept.
  Held<double> f64({0.25, -0.75}, DecodedFormat::f64, 2);
  EXPECT_FLOAT_EQ(f64.buf.peak_sample(0, 1), -0.75f);

  // Planar buffers: one plane per channel, interleaved on the way out; the output buffer only grows.
  std::vector<std::int16_t> left{16384, 0}, right{-16384, 8192};
  const std::uint8_t* planes[2] = {reinterpret_cast<const std::uint8_t*>(left.data()),
                                   reinterpret_cast<const std::uint8_t*>(right.data())};
  DecodedBuffer planar;
  planar.format = DecodedFormat::s16;
  planar.planar = true;
  planar.channels = 2;
  planar.frames = 2;
  planar.planes = planes;
  std::vector<float> reused(16, 9.0f);
  auto g = planar.to_interleaved_f32(reused);
  EXPECT_EQ(reused.size(), 16u);
  // Two frames of two channels give four values, though the vector keeps its 16 elements. Callers
  // must go by the length of the returned range, not the vector's size.
  ASSERT_EQ(g.size(), 4u);
  // The order is left then right for each frame: 16384 / 32768 = 0.5, then -0.5, then 0 and 8192 /
  // 32768 = 0.25.
  EXPECT_FLOAT_EQ(g[0], 0.5f);
  EXPECT_FLOAT_EQ(g[1], -0.5f);
  EXPECT_FLOAT_EQ(g[2], 0.0f);
  EXPECT_FLOAT_EQ(g[3], 0.25f);
  EXPECT_FLOAT_EQ(planar.peak_sample(1, 1), 8192.0f / 32767.0f);
}

}  // namespace
