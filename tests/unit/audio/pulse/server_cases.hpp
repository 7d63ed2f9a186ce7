// The PulseAudio host against a real sound server: PulseAudio itself (scripts/with-pulse.sh) or PipeWire's
// PulseAudio service (scripts/with-pipewire.sh). Both give a virtual microphone "testmic" ("Desk
// Microphone") fed from a FIFO, beside a null sink whose monitor must not be listed. Included by one test
// file per server; `stalled_server_pid()` names the process the server tests stop and continue.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "app/state.hpp"
#include "audio/worker.hpp"
#include "platform/log.hpp"

using namespace std::chrono_literals;

// The process whose stop makes the server stop answering (defined by the including file).
pid_t stalled_server_pid();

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

// Stops a server process for the scope (SIGSTOP), and lets it go on at the end, whatever happened.
class StoppedServer {
 public:
  // The signal is only sent when kill() returns: the server counts as stopped once the kernel says so.
  explicit StoppedServer(pid_t pid) : pid_(pid) {
    ok_ = pid_ > 0 && ::kill(pid_, SIGSTOP) == 0;
    for (int i = 0; ok_ && i < 200 && state() != 'T'; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~StoppedServer() { resume(); }
  void resume() {
    if (ok_) ::kill(pid_, SIGCONT);
    ok_ = false;
  }
  bool ok() const { return ok_ && state() == 'T'; }

 private:
  // The process's state letter from /proc ('T' once stopped; 0 when it cannot be read).
  char state() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return 0;
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
  }

  pid_t pid_;
  bool ok_ = false;
};

// pactl's answer (first line, without its newline).
std::string pactl(const std::string& args) {
  std::string out;
  if (FILE* p = ::popen(("pactl " + args + " 2>/dev/null").c_str(), "r")) {
    char line[512];
    if (std::fgets(line, sizeof line, p)) out = line;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Generous: the host's own bound is a few seconds per wait, libpulse's would be 30 s.
constexpr auto kBounded = 20s;

template <class F>
auto timed(F&& f, std::chrono::steady_clock::duration& took) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = f();
  took = std::chrono::steady_clock::now() - t0;
  return r;
}

class SoundServer : public ::testing::Test {
 protected:
  void SetUp() override {
    fifo = std::getenv("VOCARRA_TEST_MIC_FIFO");
    if (!fifo) GTEST_SKIP() << "run under scripts/with-pulse.sh or scripts/with-pipewire.sh";
    host = audio::make_pulse_host();
    auto w = audio::spawn_audio_worker({host});
    ASSERT_TRUE(w.has_value());
    worker = *w;
    char tmpl[] = "/tmp/vocarra-pulse-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    if (worker) worker->cancel();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // Records about `length` of the tone and answers the outcome.
  std::expected<RecordingOutcome, std::string> record_tone(std::chrono::milliseconds length) {
    ToneFeeder tone(fifo);
    if (!tone.ok()) return std::unexpected(std::string("no microphone FIFO"));
    if (auto s = worker->start("testmic", dir / "t.writing.flac", dir / "t.flac", std::nullopt); !s) {
      return std::unexpected(s.error());
    }
    std::this_thread::sleep_for(length);
    return worker->stop();
  }

  const char* fifo = nullptr;
  std::shared_ptr<audio::AudioHost> host;
  std::shared_ptr<AudioWorkerHandle> worker;
  std::filesystem::path dir;
};

}  // namespace

TEST_F(SoundServer, ListsTheVirtualMicrophoneByItsDescriptionAndSkipsMonitors) {
  auto list = worker->list_devices();
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_EQ(*list, (std::vector<AudioDeviceInfo>{{"testmic", "Desk Microphone", true}}));

  auto def = host->default_input_device();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->name().value_or(""), "testmic");
  auto config = def->default_input_config();
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->sample_rate, 48000u);
  EXPECT_EQ(config->channels, 1u);
  EXPECT_EQ(config->format, audio::SampleFormat::I16);
}

TEST_F(SoundServer, RecordsAFewHundredMillisecondsFromTheMicrophone) {
  diag::Capture log;
  auto out = record_tone(400ms);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_TRUE(log.contains("[audio] start_stream: device='testmic' rate=48000 ch=1 fmt=I16"));
  EXPECT_GT(out->total_samples, 16000u / 10);  // some of the 400 ms arrived
  EXPECT_LT(out->total_samples, 16000u * 3);   // and not more than was played
  EXPECT_GT(out->peak, 10000) << "the tone, not silence";
  EXPECT_TRUE(std::filesystem::exists(dir / "t.flac"));
  EXPECT_FALSE(std::filesystem::exists(dir / "t.writing.flac"));
  EXPECT_FALSE(log.contains("stream error"));
}

TEST_F(SoundServer, ProbeHearsTheMicrophoneAndAMonitorIsNoInput) {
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

// A monitor made the server's default is no default input device, as in the list.
TEST_F(SoundServer, AMonitorAsTheDefaultSourceIsNoDefaultInput) {
  pactl("set-default-source testsink.monitor");
  struct Restore {
    ~Restore() { pactl("set-default-source testmic"); }
  } restore;
  if (pactl("get-default-source") != "testsink.monitor") GTEST_SKIP() << "the server keeps its own default";

  EXPECT_EQ(host->default_input_device(), nullptr);
  auto level = worker->probe(std::nullopt);
  ASSERT_FALSE(level.has_value());
  EXPECT_EQ(level.error(), "no default input device");
  auto list = worker->list_devices();
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_EQ(*list, (std::vector<AudioDeviceInfo>{{"testmic", "Desk Microphone", false}}));
}

// The start-up probe over the application state: the settings' device, the flag, one line.
TEST_F(SoundServer, InitialProbeSetsTheMicrophoneFlag) {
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

// A server that stops answering costs each request a bounded wait and an error text of the worker's;
// once it answers again, so does the host.
TEST_F(SoundServer, AStalledServerAnswersWithErrorsInBoundedTimeAndRecovers) {
  ASSERT_TRUE(worker->list_devices().has_value());  // the connection exists before the stall
  {
    StoppedServer stopped(stalled_server_pid());
    ASSERT_TRUE(stopped.ok()) << "the server process was not stopped";
    std::chrono::steady_clock::duration took{};

    auto level = timed([&] { return worker->probe(std::nullopt); }, took);
    EXPECT_FALSE(level.has_value());
    EXPECT_LT(took, kBounded);

    auto started = timed([&] { return worker->start("testmic", dir / "s.writing.flac", dir / "s.flac",
                                                    std::nullopt); }, took);
    ASSERT_FALSE(started.has_value());
    EXPECT_LT(took, kBounded);
    EXPECT_FALSE(std::filesystem::exists(dir / "s.writing.flac"));

    // The list may come from the server's cache (PipeWire); when it does not, it says why.
    auto list = timed([&] { return worker->list_devices(); }, took);
    if (!list) EXPECT_TRUE(list.error().starts_with("enumerate input devices failed: ")) << list.error();
    EXPECT_LT(took, kBounded);

    // A host that has to connect first is bounded too.
    auto fresh = audio::make_pulse_host();
    auto devices = timed([&] { return fresh->input_devices(); }, took);
    EXPECT_LT(took, kBounded);
  }
  // Once the server answers, the same worker works again.
  std::expected<std::vector<AudioDeviceInfo>, std::string> list = std::unexpected(std::string("not asked"));
  for (int i = 0; i < 20 && !(list = worker->list_devices()); ++i) std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_EQ(list->size(), 1u);
  auto out = record_tone(400ms);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_GT(out->peak, 10000);
}

// A recording whose server stops delivering is reported lost (once, with the reason), and what was
// captured before stays in the outcome.
TEST_F(SoundServer, ARecordingWhoseServerStopsIsReportedLostAndKeepsItsAudio) {
  ToneFeeder tone(fifo);
  ASSERT_TRUE(tone.ok());
  std::promise<std::string> lost;
  auto told = lost.get_future();
  std::atomic<int> calls{0};
  audio::CaptureLost on_lost = [&](std::string why) {
    if (calls.fetch_add(1) == 0) lost.set_value(std::move(why));
  };
  ASSERT_TRUE(worker->start("testmic", dir / "l.writing.flac", dir / "l.flac", std::nullopt, on_lost).has_value());
  std::this_thread::sleep_for(600ms);
  {
    StoppedServer stopped(stalled_server_pid());
    ASSERT_TRUE(stopped.ok());
    ASSERT_EQ(told.wait_for(kBounded), std::future_status::ready);
    EXPECT_EQ(told.get(), "The recording was ended early because the microphone stopped delivering sound.");
  }
  auto out = worker->stop();
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_GT(out->total_samples, 16000u / 5);  // most of the 600 ms before the stall
  EXPECT_GT(out->peak, 10000);
  EXPECT_TRUE(std::filesystem::exists(dir / "l.flac"));
}
