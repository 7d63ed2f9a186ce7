// The PulseAudio host against a real server (scripts/with-pulse.sh): a virtual microphone "testmic" fed
// from a FIFO, beside a null sink whose monitor must not be listed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "audio/worker.hpp"
#include "platform/log.hpp"
#include "app/state.hpp"

using namespace std::chrono_literals;

namespace {

// Writes a 440 Hz tone at half scale (48 kHz mono s16le) into the microphone's FIFO at about real time.
class ToneFeeder {
 public:
  explicit ToneFeeder(const char* fifo) {
    fd_ = ::open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    thread_ = std::thread([this] {
      std::vector<std::int16_t> buf(480);
      std::size_t n = 0;
      auto next = std::chrono::steady_clock::now();
      while (!stop_) {
        for (auto& s : buf) {
          s = static_cast<std::int16_t>(16383.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(n++) / 48000.0));
        }
        (void)!::write(fd_, buf.data(), buf.size() * sizeof(std::int16_t));  // a full pipe just skips a chunk
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~ToneFeeder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class PulseHost : public ::testing::Test {
 protected:
  void SetUp() override {
    fifo = std::getenv("VOCARRA_TEST_MIC_FIFO");
    if (!fifo) GTEST_SKIP() << "run under scripts/with-pulse.sh";
    host = audio::make_pulse_host();
    auto w = audio::spawn_audio_worker({host});
    ASSERT_TRUE(w.has_value());
    worker = *w;
    char tmpl[] = "/tmp/vocarra-pulse-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  const char* fifo = nullptr;
  std::shared_ptr<audio::AudioHost> host;
  std::shared_ptr<AudioWorkerHandle> worker;
  std::filesystem::path dir;
};

}  // namespace

TEST_F(PulseHost, ListsTheVirtualMicrophoneAsDefaultAndSkipsMonitors) {
  auto list = worker->list_devices();
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_EQ(*list, (std::vector<AudioDeviceInfo>{{"testmic", "testmic", true}}));

  auto def = host->default_input_device();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->name().value_or(""), "testmic");
  auto config = def->default_input_config();
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->sample_rate, 48000u);
  EXPECT_EQ(config->channels, 1u);
  EXPECT_EQ(config->format, audio::SampleFormat::I16);
}

TEST_F(PulseHost, RecordsAFewHundredMillisecondsFromTheMicrophone) {
  ToneFeeder tone(fifo);
  ASSERT_TRUE(tone.ok());
  diag::Capture log;
  ASSERT_TRUE(worker->start("testmic", dir / "p.writing.flac", dir / "p.flac", std::nullopt).has_value());
  EXPECT_TRUE(log.contains("[audio] start_stream: device='testmic' rate=48000 ch=1 fmt=I16"));
  std::this_thread::sleep_for(400ms);
  auto out = worker->stop();
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_GT(out->total_samples, 16000u / 10);   // some of the 400 ms arrived
  EXPECT_LT(out->total_samples, 16000u * 3);    // and not more than was played
  EXPECT_GT(out->peak, 10000) << "the tone, not silence";
  EXPECT_TRUE(std::filesystem::exists(dir / "p.flac"));
  EXPECT_FALSE(std::filesystem::exists(dir / "p.writing.flac"));
  EXPECT_FALSE(log.contains("stream error"));
}

TEST_F(PulseHost, ProbeHearsTheMicrophoneAndAMonitorIsNoInput) {
  ToneFeeder tone(fifo);
  ASSERT_TRUE(tone.ok());
  EXPECT_EQ(audio::probe_mic_granted(*worker, std::nullopt), std::optional<bool>(true));

  diag::Capture log;
  auto level = worker->probe("testsink.monitor");
  ASSERT_TRUE(level.has_value()) << level.error();
  EXPECT_TRUE(log.contains("preferred input device 'testsink.monitor' not found; falling back to system default"));
  EXPECT_TRUE(log.contains("[audio] probe: device='testmic'"));
  EXPECT_GT(*level, 0.3f);
}

// The start-up probe over the application state: the settings' device, the flag, one line.
TEST_F(PulseHost, InitialProbeSetsTheMicrophoneFlag) {
  ToneFeeder tone(fifo);
  ASSERT_TRUE(tone.ok());
  Settings settings;
  settings.input_device = "testmic";
  auto state = AppState::create(worker, nullptr, settings, dir);

  // While a recording holds the microphone the probe is refused, and the flag stays unchecked.
  ASSERT_TRUE(worker->start(std::nullopt, dir / "r.writing.flac", dir / "r.flac", std::nullopt).has_value());
  audio::initial_mic_probe(*state);
  EXPECT_EQ(state->mic, MicAccess::unchecked);
  worker->cancel();

  diag::Capture log;
  audio::initial_mic_probe(*state);
  EXPECT_EQ(state->mic, MicAccess::granted);
  EXPECT_TRUE(log.contains("[mic] initial probe granted=true"));
}
