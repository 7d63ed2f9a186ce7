#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include <speex/speex_resampler.h>

#include "audio/files.hpp"
#include "audio/transcode.hpp"
#include "platform/log.hpp"

namespace {

using audio_transcode::Transcoder;

// Collects everything a transcoder hands on, counting the calls.
struct Collector {
  std::vector<float> out;
  int calls = 0;
  audio_transcode::Sink sink() {
    return [this](std::span<const float> s) -> std::expected<void, std::string> {
      ++calls;
      out.insert(out.end(), s.begin(), s.end());
      return {};
    };
  }
};

std::vector<float> sine(std::size_t frames, double freq, double rate, std::size_t channels = 1, float amp = 0.5f) {
  std::vector<float> v(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    float s = amp * static_cast<float>(std::sin(2 * std::numbers::pi * freq * static_cast<double>(f) / rate));
    for (std::size_t c = 0; c < channels; ++c) v[f * channels + c] = s;
  }
  return v;
}

struct RateCase {
  std::uint32_t rate;
  std::size_t chunk_in;
  std::size_t chunk_out;
};

class ChunkRule : public ::testing::TestWithParam<RateCase> {};

// Every rate converts in fixed chunks, whatever the batch sizes, and the finish pads one last chunk.
TEST_P(ChunkRule, FixedChunksAndExactCounts) {
  const auto [rate, h, out] = GetParam();
  EXPECT_EQ(audio_transcode::chunk_frames_for(rate, 16000), h);

  // 3.5 chunks of a 440 Hz tone, pushed in uneven batches (777 frames each, the last one shorter).
  const std::size_t frames = h * 7 / 2;
  auto input = sine(frames, 440.0, rate);
  Collector got;
  Transcoder t(got.sink());
  for (std::size_t i = 0; i < frames; i += 777) {
    std::span<const float> batch(input.data() + i, std::min<std::size_t>(777, frames - i));
    ASSERT_TRUE(t.push(batch, 1, rate).has_value());
  }
  EXPECT_TRUE(t.has_converter());
  EXPECT_EQ(t.chunk_frames(), h);
  EXPECT_EQ(got.out.size(), (frames / h) * out);
  EXPECT_EQ(t.pending_frames(), frames % h);
  EXPECT_EQ(static_cast<std::size_t>(got.calls), frames / h);

  ASSERT_TRUE(t.finish().has_value());
  EXPECT_EQ(got.out.size(), (frames / h + 1) * out);
  EXPECT_EQ(t.pending_frames(), 0u);

  // The same input in one batch gives the same samples: batch boundaries change nothing.
  Collector whole;
  Transcoder t2(whole.sink());
  ASSERT_TRUE(t2.push(input, 1, rate).has_value());
  ASSERT_TRUE(t2.finish().has_value());
  EXPECT_EQ(whole.out, got.out);
}

// The tone keeps its pitch at 16 kHz: about 880 zero crossings per second.
TEST_P(ChunkRule, ToneKeepsItsFrequency) {
  const auto [rate, h, out] = GetParam();
  auto input = sine(rate, 440.0, rate);  // one second
  Collector got;
  Transcoder t(got.sink());
  ASSERT_TRUE(t.push(input, 1, rate).has_value());
  ASSERT_GE(got.out.size(), 12000u);
  // Skip the converter's delay; count over 0.5 s.
  int crossings = 0;
  for (std::size_t i = 2001; i < 10001; ++i) {
    if ((got.out[i - 1] < 0) != (got.out[i] < 0)) ++crossings;
  }
  EXPECT_NEAR(crossings, 440, 3);
  float peak = 0;
  for (std::size_t i = 2000; i < 10000; ++i) peak = std::max(peak, std::fabs(got.out[i]));
  EXPECT_NEAR(peak, 0.5f, 0.02f);
}

INSTANTIATE_TEST_SUITE_P(Rates, ChunkRule,
                         ::testing::Values(RateCase{8000, 1024, 2048}, RateCase{11025, 1323, 1920},
                                           RateCase{22050, 1323, 960}, RateCase{24000, 1026, 684},
                                           RateCase{32000, 1024, 512}, RateCase{44100, 1323, 480},
                                           RateCase{48000, 1026, 342}, RateCase{96000, 1026, 171},
                                           // The converter takes a few frames fewer than the chunk on its
                                           // first call at these rates.
                                           RateCase{44050, 1762, 640}, RateCase{48001, 48001, 16000}),
                         [](const auto& info) { return std::to_string(info.param.rate); });

// The converter keeps speech and shuts out what cannot be held at 16 kHz: a 1 kHz tone keeps its level, a
// tone above 8 kHz (which would fold back into the speech band) is gone, at the common rates.
TEST(Transcoder, PassbandKeptAndAliasesRemoved) {
  struct Case {
    double freq;
    double min_gain, max_gain;
  };
  for (std::uint32_t rate : {44100u, 48000u, 22050u, 96000u}) {
    for (const Case c : {Case{1000, 0.999, 1.001}, Case{6500, 0.99, 1.01}, Case{10000, 0, 1e-4}}) {
      if (c.freq >= rate / 2.0) continue;
      SCOPED_TRACE(std::to_string(rate) + " Hz input, " + std::to_string(c.freq) + " Hz tone");
      auto input = sine(rate, c.freq, rate);  // one second at half scale
      Collector got;
      Transcoder t(got.sink());
      ASSERT_TRUE(t.push(input, 1, rate).has_value());
      ASSERT_GE(got.out.size(), 12000u);
      double sum = 0;  // RMS over 0.5 s after the converter's delay
      for (std::size_t i = 2000; i < 10000; ++i) sum += static_cast<double>(got.out[i]) * got.out[i];
      const double gain = std::sqrt(sum / 8000) / (0.5 / std::sqrt(2.0));
      EXPECT_GE(gain, c.min_gain);
      EXPECT_LE(gain, c.max_gain);
    }
  }
}

// The converter gives what SpeexDSP itself gives at its desktop quality, sample for sample (up to float
// rounding), with the same delay and count: noise in, at rates going down and up.
TEST(Transcoder, MatchesSpeexDspOutput) {
  for (std::uint32_t rate : {48000u, 44100u, 22050u, 11025u, 8000u, 96000u}) {
    SCOPED_TRACE(rate);
    std::vector<float> input(audio_transcode::chunk_frames_for(rate, 16000) * 6);
    std::uint32_t x = 1;
    for (auto& v : input) {
      x = x * 1664525u + 1013904223u;
      v = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 0.5f;
    }
    Collector got;
    Transcoder t(got.sink());
    ASSERT_TRUE(t.push(input, 1, rate).has_value());

    int err = 0;
    SpeexResamplerState* st = speex_resampler_init(1, rate, 16000, SPEEX_RESAMPLER_QUALITY_DESKTOP, &err);
    ASSERT_NE(st, nullptr);
    std::vector<float> expected(got.out.size() + 64);
    spx_uint32_t in_len = static_cast<spx_uint32_t>(input.size());
    spx_uint32_t out_len = static_cast<spx_uint32_t>(expected.size());
    speex_resampler_process_float(st, 0, input.data(), &in_len, expected.data(), &out_len);
    speex_resampler_destroy(st);

    ASSERT_EQ(out_len, got.out.size());
    for (std::size_t i = 0; i < got.out.size(); ++i) ASSERT_NEAR(got.out[i], expected[i], 1e-5) << i;
  }
}

// Every rate of a sweep converts: each chunk yields exactly its share of output, a push never fails, and the
// finish adds one padded chunk. Rates whose chunk is a whole second or more are stepped more coarsely.
TEST(Transcoder, RateSweepGivesExactOutputCounts) {
  std::vector<std::uint32_t> rates = {44050, 48001, 22051, 11024, 96001, 191999, 384000};
  for (std::uint32_t r = 8000; r <= 384000; r += 2999) rates.push_back(r);
  for (std::uint32_t rate : rates) {
    SCOPED_TRACE(rate);
    const std::size_t h = audio_transcode::chunk_frames_for(rate, 16000);
    const std::size_t out = h * 16000 / rate;
    const std::size_t chunks = h > 20000 ? 1 : 4;
    const std::size_t frames = h * chunks + h / 3;
    auto input = sine(frames, 300.0, rate);
    Collector got;
    Transcoder t(got.sink());
    const std::size_t batch = 4801;
    for (std::size_t i = 0; i < frames; i += batch) {
      std::span<const float> b(input.data() + i, std::min(batch, frames - i));
      auto pushed = t.push(b, 1, rate);
      ASSERT_TRUE(pushed.has_value()) << pushed.error();
    }
    EXPECT_EQ(got.out.size(), chunks * out);
    auto finished = t.finish();
    ASSERT_TRUE(finished.has_value()) << finished.error();
    EXPECT_EQ(got.out.size(), (chunks + 1) * out);
    if (h <= 20000) EXPECT_EQ(audio::resample_buffer(input, rate, 16000).size(), (chunks + 1) * out);
  }
}

TEST(Transcoder, SixteenKilohertzPassesStraightThrough) {
  Collector got;
  Transcoder t(got.sink());
  std::vector<float> in{0.1f, -0.2f, 0.3f, 1.5f};
  ASSERT_TRUE(t.push(in, 1, 16000).has_value());
  ASSERT_TRUE(t.finish().has_value());
  EXPECT_EQ(got.out, in);
  EXPECT_FALSE(t.has_converter());
  EXPECT_EQ(t.pending_frames(), 0u);
}

TEST(Transcoder, StereoIsMeanOfWholeFrames) {
  Collector got;
  Transcoder t(got.sink());
  // Three whole frames and a lone sample that is ignored.
  std::vector<float> in{0.2f, 0.4f, -1.0f, 1.0f, 0.5f, 0.0f, 0.9f};
  ASSERT_TRUE(t.push(in, 2, 16000).has_value());
  ASSERT_EQ(got.out.size(), 3u);
  EXPECT_FLOAT_EQ(got.out[0], 0.3f);
  EXPECT_FLOAT_EQ(got.out[1], 0.0f);
  EXPECT_FLOAT_EQ(got.out[2], 0.25f);

  EXPECT_EQ(audio::downmix_frames(in, 2), got.out);
  EXPECT_EQ(audio::downmix_frames(in, 0), in);  // no channel count counts as one
}

TEST(Transcoder, StereoBatchAt48kUsesWholeFramesOnly) {
  Collector got;
  Transcoder t(got.sink());
  auto in = sine(4800, 440, 48000, 2);
  in.push_back(0.7f);  // 9,601 samples
  ASSERT_TRUE(t.push(in, 2, 48000).has_value());
  // 4,800 frames: four chunks of 1,026 converted, 696 waiting.
  EXPECT_EQ(got.out.size(), 4u * 342u);
  EXPECT_EQ(t.pending_frames(), 4800u - 4u * 1026u);
}

TEST(Transcoder, FinishPadsOnePartialChunk) {
  Collector got;
  Transcoder t(got.sink());
  auto in = sine(100, 440, 48000);
  ASSERT_TRUE(t.push(in, 1, 48000).has_value());
  EXPECT_TRUE(got.out.empty());
  ASSERT_TRUE(t.finish().has_value());
  EXPECT_EQ(got.out.size(), 342u);
  // Nothing left: a second finish adds nothing.
  ASSERT_TRUE(t.finish().has_value());
  EXPECT_EQ(got.out.size(), 342u);
}

TEST(Transcoder, FinishWithoutInputDoesNothing) {
  Collector got;
  Transcoder t(got.sink());
  EXPECT_TRUE(t.finish().has_value());
  EXPECT_TRUE(got.out.empty());
}

// A stream whose converter cannot be made fails for good and keeps nothing.
TEST(Transcoder, UnusableRateFailsTheStream) {
  for (std::uint32_t rate : {0u, 500u, 5000000u}) {
    SCOPED_TRACE(rate);
    Collector got;
    Transcoder t(got.sink());
    auto in = sine(4096, 440, 48000);
    auto first = t.push(in, 1, rate);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().rfind("resampler init failed: ", 0), 0u) << first.error();
    EXPECT_EQ(t.pending_frames(), 0u);
    auto again = t.push(in, 1, rate);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), first.error());
    EXPECT_EQ(t.pending_frames(), 0u);
    EXPECT_FALSE(t.finish().has_value());
    EXPECT_TRUE(got.out.empty());
  }
}

TEST(Transcoder, ChangedRateIsRefused) {
  Collector got;
  Transcoder t(got.sink());
  auto in = sine(2000, 440, 48000);
  ASSERT_TRUE(t.push(in, 1, 48000).has_value());
  const auto before = got.out.size();
  const auto pending = t.pending_frames();
  auto r = t.push(in, 1, 44100);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "resample failed: the source rate changed from 48000 Hz to 44100 Hz");
  EXPECT_EQ(got.out.size(), before);
  EXPECT_EQ(t.pending_frames(), pending);
  // The stream itself goes on at its own rate.
  EXPECT_TRUE(t.push(in, 1, 48000).has_value());
}

TEST(Transcoder, SinkErrorEndsThePushAndKeepsTheRest) {
  int calls = 0;
  Transcoder t([&](std::span<const float>) -> std::expected<void, std::string> {
    if (++calls == 2) return std::unexpected(std::string("wav write failed: full"));
    return {};
  });
  auto in = sine(1026 * 3 + 10, 440, 48000);
  auto r = t.push(in, 1, 48000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "wav write failed: full");
  EXPECT_EQ(calls, 2);
  // The chunk that reached the failing sink is consumed; the next chunk and the rest are still pending.
  EXPECT_EQ(t.pending_frames(), 1026u + 10u);
}

TEST(ResampleBuffer, CountsAndFallbacks) {
  auto in = sine(1026 * 2 + 5, 440, 48000);
  EXPECT_EQ(audio::resample_buffer(in, 48000, 16000).size(), 3u * 342u);  // last chunk zero-padded
  EXPECT_EQ(audio::resample_buffer(in, 16000, 48000).size(), 3u * 3072u);  // 1,024 in -> 3,072 out
  EXPECT_EQ(audio::resample_buffer(in, 44100, 44100), in);
  EXPECT_TRUE(audio::resample_buffer({}, 48000, 16000).empty());

  diag::Capture cap;
  EXPECT_EQ(audio::resample_buffer(in, 0, 16000), in);
  EXPECT_EQ(cap.count("[audio]"), 1u);
}

TEST(ResampleBuffer, MatchesTheTranscoder) {
  auto in = sine(20000, 300, 44100);
  Collector got;
  Transcoder t(got.sink());
  ASSERT_TRUE(t.push(in, 1, 44100).has_value());
  ASSERT_TRUE(t.finish().has_value());
  EXPECT_EQ(audio::resample_buffer(in, 44100, 16000), got.out);
}

}  // namespace
