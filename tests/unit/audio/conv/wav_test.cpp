#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "audio/files.hpp"
#include "conv_helpers.hpp"
#include "platform/log.hpp"
#include "support/temp_dir.hpp"

namespace {

using convtest::make_wav;

// The 16-bit samples of a 16 kHz mono WAV produced by the preprocessing.
std::vector<std::int16_t> pcm_of(const std::vector<std::uint8_t>& wav) {
  auto p = audio::parse_wav(wav);
  EXPECT_TRUE(p.has_value());
  if (!p) return {};
  EXPECT_EQ(p->spec.channels, 1u);
  EXPECT_EQ(p->spec.sample_rate, 16000u);
  EXPECT_EQ(p->spec.bits_per_sample, 16u);
  EXPECT_EQ(p->spec.format, audio::WavSampleFormat::Int);
  std::vector<std::int16_t> out(p->data.size() / 2);
  std::memcpy(out.data(), p->data.data(), out.size() * 2);
  return out;
}

TEST(F32ToI16, ClampScaleAndCut) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float in;
    std::int16_t out;
  } cases[] = {{0.0f, 0},        {1.0f, 32767},     {1.5f, 32767},    {-1.0f, -32767}, {-3.0f, -32767},
               {0.99999f, 32766}, {-0.99999f, -32766}, {0.5f, 16383},  {-0.5f, -16383}, {0.00001f, 0},
               {-0.00003f, 0},    {nan, 0},          {-nan, 0},        {inf, 32767},    {-inf, -32767}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(audio::f32_to_i16(c.in), c.out);
  }
  std::vector<float> batch{1.5f, nan, -0.5f};
  std::vector<std::int16_t> out(10, 7);
  audio::f32_to_i16(batch, out);
  EXPECT_EQ(out, (std::vector<std::int16_t>{32767, 0, -16383}));
}

struct FormatCase {
  const char* name;
  std::uint16_t tag;
  std::uint16_t bits;
  bool extensible;
  std::vector<std::uint8_t> data;  // two samples
  float first, second;            // as read
};

// Each sample format is read with its own scale; 16 kHz mono input at peak 0.5 needs no gain, so the output
// holds exactly the converted samples.
TEST(PreprocessWav, SampleFormats) {
  const std::vector<FormatCase> cases = {
      {"int8", 1, 8, false, {192, 0}, 0.5f, -1.0f},
      {"int16", 1, 16, false, {0x00, 0x40, 0x01, 0x80}, 16384 / 32767.0f, -32767 / 32767.0f},
      {"int16ext", 1, 16, true, {0x00, 0x40, 0x01, 0x80}, 16384 / 32767.0f, -32767 / 32767.0f},
      {"int24", 1, 24, false, {0x00, 0x00, 0x40, 0x00, 0x00, 0xC0}, 0.5f, -0.5f},
      {"int32", 1, 32, false, {0, 0, 0, 0x40, 0, 0, 0, 0xC0}, 0.5f, -0.5f},
      {"float32", 3, 32, false, convtest::float_bytes(std::vector<float>{0.5f, -0.25f}), 0.5f, -0.25f},
      {"float32ext", 3, 32, true, convtest::float_bytes(std::vector<float>{0.5f, -0.25f}), 0.5f, -0.25f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = make_wav(c.tag, 1, 16000, c.bits, c.data, c.extensible);
    auto parsed = audio::parse_wav(in);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    auto read = audio::read_wav_samples(*parsed);
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_EQ(read->size(), 2u);
    EXPECT_FLOAT_EQ((*read)[0], c.first);
    EXPECT_FLOAT_EQ((*read)[1], c.second);

    diag::Capture cap;
    auto out = audio::preprocess_wav(in);
    EXPECT_EQ(pcm_of(out), (std::vector<std::int16_t>{audio::f32_to_i16(c.first), audio::f32_to_i16(c.second)}));
    EXPECT_TRUE(cap.contains("— no gain applied"));
    EXPECT_TRUE(cap.contains(fmtx::format("1ch/16000Hz/{}-{}bit, 2 samples in → 1ch/16000Hz/i16, 2 samples out",
                                          c.tag == 3 ? "Float" : "Int", c.bits)))
        << cap.lines().back();
  }
}

// Anything the preprocessing cannot read goes on unchanged, with the reason logged.
TEST(PreprocessWav, PassesThroughWhatItCannotRead) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* reason;
  } cases[] = {
      {"float64", make_wav(3, 1, 16000, 64, std::vector<std::uint8_t>(16, 0)), "unsupported WAV format: Float/64-bit"},
      {"int12", make_wav(1, 1, 16000, 12, std::vector<std::uint8_t>(4, 0)), "unsupported WAV format: Int/12-bit"},
      {"alaw", make_wav(6, 1, 8000, 8, std::vector<std::uint8_t>(4, 0)), "WAV parse: "},
      {"not riff", std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}, "WAV parse: "},
      {"no samples", make_wav(1, 1, 16000, 16, {}), "decoded zero samples"},
      {"half a sample", make_wav(1, 1, 16000, 16, {0x01}), "decoded zero samples"},
      {"rate 0", make_wav(1, 1, 0, 16, {1, 0}), "WAV parse: "},
      {"absurd rate", make_wav(1, 1, 3, 16, {1, 0, 2, 0}), "unsupported WAV sample rate: 3 Hz"},
      {"no channels", make_wav(1, 0, 16000, 16, {1, 0}), "WAV parse: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diag::Capture cap;
    EXPECT_EQ(audio::preprocess_wav(c.bytes), c.bytes);
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0].rfind(std::string("[preprocess] WAV preprocess failed, passing through: ") + c.reason, 0), 0u)
        << cap.lines()[0];
  }
}

TEST(PreprocessWav, TruncatedDataKeepsWholeSamples) {
  auto in = make_wav(1, 1, 16000, 16, {0x00, 0x40, 0x00, 0x20, 0x07});
  // Claim more data than the file holds.
  in[in.size() - 5 - 4] = 0xFF;
  auto out = pcm_of(audio::preprocess_wav(in));
  ASSERT_EQ(out.size(), 2u);
}

std::vector<std::uint8_t> float_wav(std::uint32_t rate, std::span<const float> s) {
  return make_wav(3, 1, rate, 32, convtest::float_bytes(s));
}

// Gain only for 0.001 < peak < 0.3, to a peak of 0.7.
TEST(PreprocessWav, GainBoundaries) {
  const struct {
    float peak;
    bool gained;
  } cases[] = {{0.0005f, false}, {0.001f, false}, {0.0011f, true}, {0.15f, true},
               {0.299f, true},   {0.3f, false},   {0.5f, false},   {0.0f, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peak);
    std::vector<float> s{c.peak / 2, -c.peak, c.peak / 4};
    diag::Capture cap;
    auto out = pcm_of(audio::preprocess_wav(float_wav(16000, s)));
    ASSERT_EQ(out.size(), 3u);
    if (c.gained) {
      const float gain = 0.7f / c.peak;
      EXPECT_TRUE(cap.contains(fmtx::format("[preprocess] gain {:.2}x (peak {:.4} → 0.7000)", gain, c.peak)));
      EXPECT_NEAR(out[1], -0.7 * 32767, 2);
      EXPECT_NEAR(out[0], -out[1] / 2.0, 2);
    } else {
      EXPECT_TRUE(cap.contains(fmtx::format("[preprocess] peak={:.4} — no gain applied", c.peak)));
      EXPECT_EQ(out[1], audio::f32_to_i16(-c.peak));
    }
  }
}

TEST(PreprocessWav, NanIsSkippedForThePeakAndBecomesZero) {
  std::vector<float> s{0.1f, std::numeric_limits<float>::quiet_NaN(), -0.05f};
  diag::Capture cap;
  auto out = pcm_of(audio::preprocess_wav(float_wav(16000, s)));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(cap.contains("gain 7.00x"));
  EXPECT_EQ(out[1], 0);
  EXPECT_NEAR(out[0], 0.7 * 32767, 1);
}

// A quiet 44.1 kHz stereo 16-bit recording comes out as 16 kHz mono raised to 0.7.
TEST(PreprocessWav, StereoFortyFourKilohertzQuietInput) {
  const std::size_t frames = 44100;
  std::vector<std::int16_t> pcm(frames * 2);
  for (std::size_t f = 0; f < frames; ++f) {
    auto v = static_cast<std::int16_t>(std::lround(0.15 * 32767 * std::sin(2 * std::numbers::pi * 300 * f / 44100.0)));
    pcm[2 * f] = v;
    pcm[2 * f + 1] = v;
  }
  auto in = make_wav(1, 2, 44100, 16, convtest::i16_bytes(pcm));
  diag::Capture cap;
  auto out = pcm_of(audio::preprocess_wav(in));
  EXPECT_EQ(out.size(), 34u * 480u);  // 44,100 frames = 33.3 chunks of 1,323 -> 34 chunks of 480
  EXPECT_TRUE(cap.contains("[preprocess] gain 4.6")) << cap.lines().front();
  EXPECT_TRUE(cap.contains("2ch/44100Hz/Int-16bit, 88200 samples in → 1ch/16000Hz/i16, 16320 samples out"));
  int peak = 0;
  for (auto s : out) peak = std::max(peak, std::abs(int{s}));
  EXPECT_NEAR(peak, 0.7 * 32767, 0.01 * 32767);
}

TEST(PreprocessWav, OutputIsReadByCommonTools) {
  if (!convtest::have_tool("soxi")) GTEST_SKIP() << "sox not installed";
  TempDir dir;
  std::vector<float> s(4800, 0.5f);
  convtest::write_file(dir.path() / "o.wav", audio::preprocess_wav(float_wav(48000, s)));
  const std::string cmd = "test \"$(soxi -r " + (dir.path() / "o.wav").string() + ")\" = 16000 && test \"$(soxi -c " +
                          (dir.path() / "o.wav").string() + ")\" = 1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(WavBytes, EncodeRoundTrip) {
  std::vector<std::int16_t> s{0, 1, -1, 32767, -32768, 1234};
  auto bytes = audio::encode_wav_i16(s, 16000);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 44u + 12u);
  auto p = audio::parse_wav(*bytes);
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->spec.channels, 1u);
  EXPECT_EQ(p->spec.sample_rate, 16000u);
  EXPECT_EQ(p->data.size(), 12u);
  EXPECT_EQ(std::memcmp(p->data.data(), s.data(), 12), 0);
  // RIFF size = file size - 8.
  EXPECT_EQ((*bytes)[4] | ((*bytes)[5] << 8), 48);

  EXPECT_EQ(audio::encode_wav_i16(s, 0).error().rfind("wav writer init failed: ", 0), 0u);
  auto empty = audio::encode_wav_i16({}, 16000);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 44u);
}

TEST(WavBytes, FloatSinkConvertsEachSample) {
  auto w = audio::WavWriter::create(1, 16000);
  ASSERT_TRUE(w.has_value());
  std::vector<float> s{0.5f, 2.0f, std::numeric_limits<float>::quiet_NaN()};
  ASSERT_TRUE(audio::write_samples_i16(*w, s).has_value());
  auto bytes = w->finalize();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(pcm_of(*bytes), (std::vector<std::int16_t>{16383, 32767, 0}));
  EXPECT_EQ(audio::write_samples_i16(*w, s).error().rfind("wav write failed: ", 0), 0u);
}

TEST(IsWavMime, MimeOrMagic) {
  const std::vector<std::uint8_t> riff{'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'A', 'V', 'E'};
  const std::vector<std::uint8_t> short_riff{'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'A', 'V'};
  const std::vector<std::uint8_t> other{'R', 'I', 'F', 'F', 1, 2, 3, 4, 'A', 'V', 'I', ' '};
  const struct {
    const char* mime;
    const std::vector<std::uint8_t>* bytes;
    bool want;
  } cases[] = {
      {"audio/wav", &other, true},      {"AUDIO/X-WAV", &other, true},  {"Audio/Wave", &short_riff, true},
      {"audio/mpeg", &riff, true},      {"", &riff, true},              {"audio/mpeg", &short_riff, false},
      {"audio/mpeg", &other, false},    {"audio/wav ", &other, false},  {"audio/x-wave", &other, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    EXPECT_EQ(audio::is_wav_mime(c.mime, *c.bytes), c.want);
  }
}

}  // namespace
