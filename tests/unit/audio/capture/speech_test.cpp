// Speech made at test time goes through the whole capture road: the fake host plays it faster than real
// time through the real callback, the ring, the writer, the transcoder and the FLAC file.
#include <gtest/gtest.h>

#include <cstdlib>

#include "audio/worker.hpp"
#include "audio/transcode.hpp"
#include "capture_util.hpp"

using namespace std::chrono_literals;

namespace {

// Speaks a sentence with espeak-ng and converts it with sox; answers the frame count of the result.
std::optional<std::size_t> make_speech(const std::filesystem::path& out, int rate, bool float32) {
  auto raw = out.parent_path() / "espeak.wav";
  std::string speak = "espeak-ng -w '" + raw.string() + "' 'Testing the microphone, one two three.'";
  if (std::system(speak.c_str()) != 0) return std::nullopt;
  std::string conv = "sox '" + raw.string() + "' " + (float32 ? "-e floating-point -b 32 " : "-b 16 ") + "-r " +
                     std::to_string(rate) + " -c 2 '" + out.string() + "'";
  if (std::system(conv.c_str()) != 0) return std::nullopt;
  auto bytes = capture_test::read_bytes(out);
  auto wav = audio::parse_wav(bytes);
  if (!wav) return std::nullopt;
  return wav->data.size() / (2 * (float32 ? 4 : 2));
}

}  // namespace

class SpeechRoundTrip : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(SpeechRoundTrip, DecodesBackToTheExpectedLength) {
  if (!capture_test::have_tool("espeak-ng") || !capture_test::have_tool("sox")) GTEST_SKIP() << "espeak-ng/sox";
  auto [rate, float32] = GetParam();
  TempDir dir;
  auto wav = dir / "speech.wav";
  auto frames = make_speech(wav, rate, float32);
  ASSERT_TRUE(frames.has_value());
  ASSERT_GT(*frames, static_cast<std::size_t>(rate));  // more than a second of speech

  auto host = audio::make_test_microphone_host(wav.string(), audio::FakePace::fast, 8.0, audio::FakeAfterEnd::stop);
  auto worker = audio::spawn_audio_worker({host, 100ms, 350ms});
  ASSERT_TRUE(worker.has_value());
  ASSERT_TRUE((*worker)->start("Test Microphone", dir / "s.writing.flac", dir / "s.flac", std::nullopt).has_value());
  ASSERT_TRUE(host->wait_played(60s));
  auto out = (*worker)->stop();
  ASSERT_TRUE(out.has_value()) << out.error();

  // Every chunk of the converter gives a fixed count; the last one is padded with zeros.
  const std::size_t h = audio_transcode::chunk_frames_for(rate, 16000);
  const std::size_t expected = (*frames + h - 1) / h * h * 16000 / rate;
  EXPECT_EQ(out->total_samples, expected);
  EXPECT_GT(out->peak, 3000) << "speech, not silence";
  EXPECT_FALSE(out->write_error.has_value());
  EXPECT_EQ(out->waveform.size(), audio::WAVEFORM_BUCKETS);

  auto decoded = capture_test::decode_flac(out->path);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_FALSE(decoded->error);
  EXPECT_EQ(decoded->rate, 16000u);
  EXPECT_EQ(decoded->channels, 1u);
  EXPECT_EQ(decoded->bits, 16u);
  EXPECT_GE(decoded->samples.size(), expected);
  EXPECT_LE(decoded->samples.size(), expected + audio::FLAC_MIN_LAST_BLOCK);
  EXPECT_EQ(capture_test::flac_header_total(capture_test::read_bytes(out->path)), decoded->samples.size());
  if (capture_test::have_tool("flac")) {
    EXPECT_EQ(std::system(("flac -s -t '" + out->path.string() + "'").c_str()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, SpeechRoundTrip,
                         ::testing::Values(std::tuple{22050, false}, std::tuple{44100, false},
                                           std::tuple{48000, true}),
                         [](const auto& info) {
                           return std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_f32" : "_i16");
                         });

#ifdef VOCARRA_TEST_HOOKS
// VOCARRA_TEST_AUDIO=fake:PATH.wav: the program's host is one "Test Microphone" playing that file.
TEST(TestAudioHook, DefaultHostIsTheTestMicrophone) {
  TempDir dir;
  auto wav = dir / "tone.wav";
  if (!capture_test::have_tool("sox")) GTEST_SKIP() << "sox";
  ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 -b 16 '" + wav.string() + "' synth 0.5 sine 440").c_str()), 0);
  ::setenv("VOCARRA_TEST_AUDIO", ("fake:" + wav.string()).c_str(), 1);
  auto host = audio::default_host();
  auto devices = host->input_devices();
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0]->name().value_or(""), "Test Microphone");
  auto config = (*devices)[0]->default_input_config();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->sample_rate, 44100u);
  EXPECT_EQ(config->channels, 2u);
  EXPECT_EQ(config->format, audio::SampleFormat::I16);
  ASSERT_TRUE(host->default_input_device());
  EXPECT_EQ(host->default_input_device()->name().value_or(""), "Test Microphone");

  // It plays in real time: a probe of about 350 ms hears the tone.
  auto worker = audio::spawn_audio_worker({host});
  ASSERT_TRUE(worker.has_value());
  auto level = (*worker)->probe(std::nullopt);
  ASSERT_TRUE(level.has_value()) << level.error();
  EXPECT_GT(*level, 0.5f);
}
#endif
