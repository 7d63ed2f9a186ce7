// The audio worker over the fake host: requests, device choice, errors and the recording files.
#include <gtest/gtest.h>

#include <fstream>

#include "audio/worker.hpp"
#include "capture_util.hpp"
#include "platform/log.hpp"

using namespace std::chrono_literals;
using audio::FakeDeviceSpec;
using audio::FakePace;
using audio::SampleFormat;

namespace {

// Drives the audio worker through its handle while a fake host stands in for the sound system,
// then checks the answers, the log lines, the open streams and the files on disk. A test gives the
// host its devices first, sends requests and, with manual pace, pushes audio in with step, so the
// number of samples is known exactly. Captured samples go through a ring to a writer, which fills
// a writing file that a stop renames to the final path and a cancel deletes. The peak level is
// shared by the whole process, so the fixture resets it before each of its tests. The last two
// tests build their own handle or worker because they need a lost channel or a stall period.
FakeDeviceSpec mic(std::string name, std::uint32_t rate = 16000, std::uint16_t ch = 1,
                   SampleFormat fmt = SampleFormat::F32, std::vector<float> source = {},
                   FakePace pace = FakePace::manual) {
  FakeDeviceSpec d;
  d.name = std::move(name);
  d.config = audio::InputConfig{rate, ch, fmt};
  d.source = audio::fake_samples(source, fmt);
  // One buffer holds 10 ms of audio: 16000 / 100 = 160 frames. The floor of 1 keeps the buffer
  // from being empty for rates below 100 Hz.
  d.buffer_frames = std::max<std::uint32_t>(rate / 100, 1);
  d.pace = pace;
  d.speed = 4.0;
  return d;
}

// Gives each test a fresh host, worker and temporary directory. Members are destroyed in reverse
// order, so the worker handle goes before the host, and the directory that holds the recording
// files goes last.
class AudioWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    // The level outlives a worker, so a loud earlier test in the same process would otherwise show
    // up in this one's readings.
    audio::reset_peak_level();
    host = std::make_shared<audio::FakeHost>();
    // The 20 ms is the interval at which the writer drains the ring. Tests that need a full ring
    // or a stall period spawn their own worker with other timings.
    auto w = audio::spawn_audio_worker({host, 20ms, 50ms});
    ASSERT_TRUE(w.has_value());
    worker = *w;
  }

  // Starts a recording on the fixture's fixed pair of paths. Tests that need other paths call the
  // worker directly.
  std::expected<void, std::string> start(std::optional<std::string> preferred = std::nullopt,
                                         std::optional<PartSender> parts = std::nullopt) {
    return worker->start(std::move(preferred), writing(), final_path(), std::move(parts));
  }
  std::filesystem::path writing() const { return dir / "rec.writing.flac"; }
  std::filesystem::path final_path() const { return dir / "rec.flac"; }

  TempDir dir;
  std::shared_ptr<audio::FakeHost> host;
  std::shared_ptr<AudioWorkerHandle> worker;
};

}  // namespace

TEST_F(AudioWorker, ListsEachNameOnceInHostOrderAndMarksTheDefault) {
  auto nameless = mic("x");
  nameless.name.reset();
  auto labelled = mic("alsa_input.usb-headset");
  labelled.label = "USB Headset Mono";
  std::vector<FakeDeviceSpec> devices{mic("Mic A"), nameless, labelled, mic("Mic A", 48000, 2), mic("Mic B")};
  // The default is given as an index into this vector, so 2 means the headset. Of the five devices
  // three are listed: the nameless one is skipped, and the second "Mic A" is dropped although its
  // rate and channels differ, because the name alone decides.
  host->set_devices(devices, 2);
  auto list = worker->list_devices();
  ASSERT_TRUE(list.has_value()) << list.error();
  // The identifier stays the id (what the setting stores); the label is what the user reads.
  EXPECT_EQ(*list, (std::vector<AudioDeviceInfo>{{"Mic A", "Mic A", false},
                                                 {"alsa_input.usb-headset", "USB Headset Mono", true},
                                                 {"Mic B", "Mic B", false}}));

  host->set_devices(devices, 1);  // the default's name cannot be read: nothing is marked
  list = worker->list_devices();
  ASSERT_TRUE(list.has_value());
  for (auto& d : *list) EXPECT_FALSE(d.is_default) << d.name;

  // A failed enumeration is an error with the host's text behind a fixed prefix, not an empty
  // list, so a caller can tell it from a machine without microphones.
  host->set_enumerate_error("server gone");
  list = worker->list_devices();
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error(), "enumerate input devices failed: server gone");
}

TEST_F(AudioWorker, PreferredDeviceMatchesExactlyOrFallsBackToTheDefault) {
  host->set_devices({mic("Mic A"), mic("Mic B")}, 0);
  struct Case {
    std::optional<std::string> preferred;
    std::size_t device;
    bool fallback_line;
  };
  const Case cases[] = {
      {"Mic B", 1, false},
      {"mic b", 0, true},  // letter case matters
      {"Nowhere", 0, true},
      {std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the count to the lines of this one probe.
    diag::Capture log;
    auto level = worker->probe(c.preferred);
    ASSERT_TRUE(level.has_value()) << level.error();
    EXPECT_EQ(host->last_stream_device(), c.device) << c.preferred.value_or("<none>");
    // The line is for a name that was asked for and not found. Asking for no device also ends at
    // the default, but that is the normal choice and logs nothing.
    EXPECT_EQ(log.count("falling back to system default"), c.fallback_line ? 1u : 0u);
    if (c.fallback_line) {
      EXPECT_TRUE(log.contains(fmtx::format(
          "[audio] preferred input device '{}' not found; falling back to system default", *c.preferred)));
    }
    // The probe has released its stream by the time it answers, so the next case starts with the
    // device free.
    EXPECT_EQ(host->open_streams(), 0u);
  }
}

// Sends every failure through both start and probe, which must answer the same text. The cases
// follow the order of opening: enumeration, choice of the default, its config, the sample format,
// building the stream and playing it.
TEST_F(AudioWorker, OpeningFailuresAnswerTheirTextAndReleaseTheDevice) {
  // Builds a working "Mic A" and breaks one thing in it, so each case has a single cause of
  // failure.
  auto with = [](auto change) {
    auto d = mic("Mic A");
    change(d);
    return d;
  };
  // With neither a name nor a config, the error text has to use a placeholder for the name.
  auto nameless_broken = with([](FakeDeviceSpec& d) {
    d.name.reset();
    d.config = std::unexpected(std::string("gone"));
  });
  struct Case {
    std::vector<FakeDeviceSpec> devices;
    std::optional<std::size_t> default_index;
    std::optional<std::string> enumerate_error;
    std::optional<std::string> preferred;
    std::string error;
  };
  const Case cases[] = {
      {{mic("Mic A")}, 0, "down", "Mic A", "enumerate input devices failed: down"},
      {{mic("Mic A")}, std::nullopt, std::nullopt, std::nullopt, "no default input device"},
      {{mic("Mic A")}, std::nullopt, std::nullopt, "Other", "no default input device"},
      {{with([](auto& d) { d.config = std::unexpected(std::string("no config")); })}, 0, std::nullopt,
       std::nullopt, "no default input config for 'Mic A': no config"},
      {{nameless_broken}, 0, std::nullopt, std::nullopt, "no default input config for '<unknown default>': gone"},
      {{with([](auto& d) { d.config = audio::InputConfig{0, 1, SampleFormat::F32}; })}, 0, std::nullopt,
       std::nullopt, "no default input config for 'Mic A': the sample rate is 0 Hz"},
      {{mic("Mic A", 48000, 2, SampleFormat::I24)}, 0, std::nullopt, std::nullopt,
       "unsupported sample format: I24"},
      {{mic("Mic A", 48000, 2, SampleFormat::F64)}, 0, std::nullopt, std::nullopt,
       "unsupported sample format: F64"},
      {{with([](auto& d) { d.build_error = "busy"; })}, 0, std::nullopt, std::nullopt,
       "build input stream failed on 'Mic A': busy"},
      {{with([](auto& d) { d.play_error = "denied"; })}, 0, std::nullopt, std::nullopt,
       "stream play failed on 'Mic A': denied"},
  };
  for (const auto& c : cases) {
    host->set_devices(c.devices, c.default_index);
    // Passing nullopt clears the error, which the host would otherwise keep from the first case
    // and report for all later ones.
    host->set_enumerate_error(c.enumerate_error);
    auto started = start(c.preferred);
    ASSERT_FALSE(started.has_value()) << c.error;
    EXPECT_EQ(started.error(), c.error);
    auto probed = worker->probe(c.preferred);
    ASSERT_FALSE(probed.has_value()) << c.error;
    EXPECT_EQ(probed.error(), c.error);
    // Matters most for the play failure, where the stream has already been built and must be
    // closed again.
    EXPECT_EQ(host->open_streams(), 0u) << c.error;
    // A refused start leaves no writing file behind, whichever step failed.
    EXPECT_FALSE(std::filesystem::exists(writing())) << c.error;
  }
}

TEST_F(AudioWorker, RecordsStopsAndRefusesWhatDoesNotFitItsState) {
  // The source holds 32000 samples, 2 s at 16 kHz, and the recording below takes half of it, so it
  // doesn't run out.
  host->set_devices({mic("Mic A", 16000, 1, SampleFormat::I16, capture_test::sine(32000, 1, 16000, 300, 0.5f))});
  auto stop = worker->stop();
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error(), "not recording");
  worker->cancel();  // nothing recording: still answered, nothing changes

  // Has to exist before the start, whose log line is checked next.
  diag::Capture log;
  ASSERT_TRUE(start().has_value());
  EXPECT_TRUE(log.contains("[audio] start_stream: device='Mic A' rate=16000 ch=1 fmt=I16"));
  EXPECT_TRUE(std::filesystem::exists(writing()));
  auto again = start();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "already recording");

  EXPECT_EQ(host->step(8000), 8000u);
  // A probe during the recording is refused and leaves the recording and its level alone.
  auto probe = worker->probe(std::nullopt);
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error(), "cannot probe while recording");
  EXPECT_EQ(host->open_streams(), 1u);
  // The sine peaks at 0.5, so 0.4 leaves room for conversion. Taking the level also clears it, so
  // the same check after the second step proves that new audio still raises it after the refused
  // probe.
  EXPECT_GT(audio::take_peak_level(), 0.4f);
  EXPECT_EQ(host->step(8000), 8000u);
  EXPECT_GT(audio::take_peak_level(), 0.4f);

  auto out = worker->stop();
  ASSERT_TRUE(out.has_value()) << out.error();
  // Two steps of 8000 frames. The device is already 16 kHz mono, so the count passes through
  // without resampling.
  EXPECT_EQ(out->total_samples, 16000u);
  EXPECT_EQ(out->path, final_path());
  EXPECT_TRUE(std::filesystem::exists(final_path()));
  EXPECT_FALSE(std::filesystem::exists(writing()));
  EXPECT_EQ(host->open_streams(), 0u);
  EXPECT_FALSE(log.contains("input samples were dropped"));

  // Idle again: a new recording can start, and a cancel deletes its file.
  ASSERT_TRUE(worker->start(std::nullopt, dir / "two.writing.flac", dir / "two.flac", std::nullopt).has_value());
  // Gives the recording some audio first, so the files are missing because of the cancel and not
  // because nothing was captured.
  host->step(1600);
  worker->cancel();
  EXPECT_FALSE(std::filesystem::exists(dir / "two.writing.flac"));
  EXPECT_FALSE(std::filesystem::exists(dir / "two.flac"));
  EXPECT_EQ(host->open_streams(), 0u);
}

TEST_F(AudioWorker, ZeroChannelDeviceIsMonoAndAFullRingCountsDrops) {
  // A second worker on the same host. With a 10 s interval no regular drain empties the ring
  // during the test, so the number of dropped samples is exact.
  auto w = audio::spawn_audio_worker({host, 10s, 50ms});  // the writer drains once at its start, then waits
  ASSERT_TRUE(w.has_value());
  host->set_devices({mic("Mono", 16000, 0, SampleFormat::F32, capture_test::sine(16000 * 6, 1, 16000, 300, 0.5f))});
  diag::Capture log;
  ASSERT_TRUE((*w)->start(std::nullopt, writing(), final_path(), std::nullopt).has_value());
  EXPECT_TRUE(log.contains("ch=1"));
  // Lets the writer's first drain pass while the ring is still empty. If it ran during the step it
  // would free slots, and fewer samples would be dropped.
  std::this_thread::sleep_for(200ms);
  // The result counts the frames delivered, including those the ring refuses: 96000 go in, 80000
  // fit and 16000 are dropped.
  EXPECT_EQ(host->step(16000 * 6), 16000u * 6);  // 6 s into a ring of 5 s
  auto out = (*w)->stop();
  ASSERT_TRUE(out.has_value()) << out.error();
  // The stop drains what is left in the ring, so everything that fitted is saved, and the overflow
  // costs the end of the audio, not the recording.
  EXPECT_EQ(out->total_samples, 16000u * 5);
  EXPECT_TRUE(log.contains("[audio] 16000 input samples were dropped because the writer fell behind"));
}

TEST_F(AudioWorker, RecordingFileThatCannotBeCreatedIsRefused) {
  host->set_devices({mic("Mic A")});
  // A plain file used as a parent folder makes it impossible to create anything below it. The
  // temporary stream closes at the end of the statement, so the file is on disk before the start.
  std::ofstream(dir / "plain").put('x');
  auto r = worker->start(std::nullopt, dir / "plain" / "rec.writing.flac", dir / "plain" / "rec.flac", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Couldn't create the recording file: ")) << r.error();
  EXPECT_EQ(host->open_streams(), 0u);

  std::filesystem::create_directory(dir / "taken.writing.flac");  // a folder where the file should be
  r = worker->start(std::nullopt, dir / "taken.writing.flac", dir / "taken.flac", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Couldn't create the recording file: ")) << r.error();
  EXPECT_EQ(host->open_streams(), 0u);

  // Missing parent folders are made.
  ASSERT_TRUE(worker->start(std::nullopt, dir / "a" / "b" / "r.writing.flac", dir / "a" / "b" / "r.flac",
                            std::nullopt)
                  .has_value());
  // This start is accepted on the same worker, so the two refused ones left it idle.
  EXPECT_TRUE(std::filesystem::exists(dir / "a" / "b" / "r.writing.flac"));
  worker->cancel();
}

TEST_F(AudioWorker, ClosedRequestChannelCancelsTheRunningRecording) {
  host->set_devices({mic("Mic A")});
  ASSERT_TRUE(start().has_value());
  host->step(1600);
  worker.reset();  // the last sender goes: the worker ends and cancels
  // Dropping the handle gives no reply to wait for, so the file and the stream are polled, each
  // with its own time limit.
  EXPECT_TRUE(capture_test::wait_until([&] { return !std::filesystem::exists(writing()); }, 5s));
  EXPECT_TRUE(capture_test::wait_until([&] { return host->open_streams() == 0; }, 5s));
  EXPECT_FALSE(std::filesystem::exists(final_path()));
}

TEST_F(AudioWorker, ProbeAnswersTheLoudestSampleOfItsListening) {
  // Two channels make 3200 values 1600 frames, or 100 ms. Looping keeps the constant 0.25 coming
  // for as long as the probe listens.
  auto loud = mic("Loud", 16000, 2, SampleFormat::I32, std::vector<float>(3200, 0.25f), FakePace::fast);
  loud.after_end = audio::FakeAfterEnd::loop;
  // Unsigned samples have silence at mid-scale, not at zero. The exact comparison with 0.0 below
  // fails if the conversion leaves any offset.
  auto quiet = mic("Quiet", 16000, 1, SampleFormat::U16, std::vector<float>(1600, 0.0f), FakePace::fast);
  quiet.after_end = audio::FakeAfterEnd::loop;
  host->set_devices({loud, quiet}, 0);

  diag::Capture log;
  auto level = worker->probe(std::nullopt);
  ASSERT_TRUE(level.has_value()) << level.error();
  EXPECT_NEAR(*level, 0.25f, 1e-4);
  EXPECT_TRUE(log.contains("[audio] probe: device='Loud' peak=0.2500"));
  EXPECT_EQ(audio::take_peak_level(), 0.0f) << "the probe takes the level";

  level = worker->probe("Quiet");
  ASSERT_TRUE(level.has_value()) << level.error();
  EXPECT_EQ(*level, 0.0f);

  // The answer has three states: true when sound was heard, false for pure silence or a failed
  // probe, and nullopt when the probe was refused because a recording is running.
  EXPECT_EQ(audio::probe_mic_granted(*worker, std::nullopt), std::optional<bool>(true));
  EXPECT_EQ(audio::probe_mic_granted(*worker, "Quiet"), std::optional<bool>(false));
  // Without a default the unknown name has nothing to fall back to, so the probe fails with an
  // error.
  host->set_devices({loud}, std::nullopt);
  EXPECT_EQ(audio::probe_mic_granted(*worker, "Elsewhere"), std::optional<bool>(false));  // an error
  host->set_devices({loud}, 0);
  ASSERT_TRUE(start().has_value());
  EXPECT_EQ(audio::probe_mic_granted(*worker, std::nullopt), std::nullopt) << "refused: the flag stays";
  worker->cancel();
}

// Covers the two ways a request can go unanswered: the send fails because the receiver is closed,
// or the request is taken and its reply is lost. Each operation has its own text for the second.
TEST(AudioWorkerHandle, LostWorkerOrReplyGivesEachOperationsText) {
  {
    auto [tx, rx] = rt::unbounded<AudioCommand>();
    rx.close();
    AudioWorkerHandle gone(std::move(tx));
    const std::string t = "audio thread gone: ";
    EXPECT_TRUE(gone.start(std::nullopt, "a", "b", std::nullopt).error().starts_with(t));
    EXPECT_TRUE(gone.stop().error().starts_with(t));
    EXPECT_TRUE(gone.probe(std::nullopt).error().starts_with(t));
    EXPECT_TRUE(gone.list_devices().error().starts_with(t));
    gone.cancel();  // ignored
  }
  {
    // A worker that takes every request and drops it unanswered.
    auto [tx, rx] = rt::unbounded<AudioCommand>();
    // Each received command is destroyed at once, and its reply end with it, which wakes the
    // waiting handle with an error instead of leaving it blocked.
    std::thread sink([rx = std::move(rx)]() mutable {
      while (rx.recv()) {
      }
    });
    {
      // The inner scope destroys the handle, and with it the sender, before the join. The loop in
      // the sink ends when the channel closes, so a handle still alive at the join would block it
      // forever.
      AudioWorkerHandle mute(std::move(tx));
      EXPECT_TRUE(mute.start(std::nullopt, "a", "b", std::nullopt).error().starts_with("audio start reply failed: "));
      EXPECT_TRUE(mute.stop().error().starts_with("audio stop reply failed: "));
      EXPECT_TRUE(mute.probe(std::nullopt).error().starts_with("audio probe reply failed: "));
      EXPECT_TRUE(mute.list_devices().error().starts_with("audio list_devices reply failed: "));
      mute.cancel();
    }
    sink.join();
  }
}

// The recording's watch: a stream that reports an error or stops delivering is told once, with the
// reason; one that keeps delivering (silence included) never is. The recording itself goes on until the
// stop, which keeps what was captured.
TEST(AudioWorkerWatch, TellsOnceWhenTheStreamFailsOrGoesQuiet) {
  struct Case {
    const char* what;
    FakePace pace;
    bool raise_error;
    std::optional<std::string> told;  // nullopt: never told
  };
  const Case cases[] = {
      {"stream error", FakePace::manual, true,
       "The recording was ended early because the sound server stopped it (Connection terminated)."},
      {"nothing delivered", FakePace::manual, false,
       "The recording was ended early because the microphone stopped delivering sound."},
      {"silence keeps coming", FakePace::realtime, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto host = std::make_shared<audio::FakeHost>();
    auto spec = mic("Mic", 16000, 1, SampleFormat::F32, std::vector<float>(1600, 0.5f), c.pace);
    // Once its 100 ms of sound are used up, the realtime device goes on delivering zeros. That
    // separates a silent microphone from one that delivers nothing.
    spec.after_end = audio::FakeAfterEnd::silence;
    host->set_devices({spec}, 0);
    // The fourth value is the stall period: 300 ms without a delivery count as a lost stream.
    auto w = audio::spawn_audio_worker({host, 20ms, 50ms, 300ms});
    ASSERT_TRUE(w.has_value());
    // Guards the list of reasons, which the callback fills while the test thread reads it.
    std::mutex m;
    std::vector<std::string> told;
    audio::CaptureLost on_lost = [&](std::string why) {
      std::lock_guard lock(m);
      told.push_back(std::move(why));
    };
    ASSERT_TRUE((*w)->start(std::nullopt, dir / "w.writing.flac", dir / "w.flac", std::nullopt, on_lost));
    // Delivers 100 ms by hand and then nothing more, so the manual cases have audio to save and go
    // quiet afterwards.
    if (c.pace == FakePace::manual) EXPECT_EQ(host->step(1600), 1600u);
    if (c.raise_error) host->raise_stream_error("Connection terminated");
    auto count = [&] {
      std::lock_guard lock(m);
      return told.size();
    };
    if (c.told) {
      ASSERT_TRUE(capture_test::wait_until([&] { return count() > 0; }, 10s));
    }
    std::this_thread::sleep_for(900ms);  // three more stall periods: still told at most once
    auto out = (*w)->stop();
    ASSERT_TRUE(out.has_value()) << out.error();
    // A lower bound, because the realtime case adds silence for as long as it runs, while the
    // manual ones get 1600 samples.
    EXPECT_GE(out->total_samples, 1600u);
    std::lock_guard lock(m);
    if (c.told) {
      // Comparing the whole list checks the text and also that it was told exactly once.
      EXPECT_EQ(told, std::vector<std::string>{*c.told});
    } else {
      EXPECT_TRUE(told.empty());
    }
  }
}
