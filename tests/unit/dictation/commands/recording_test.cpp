// The recording commands and the stop road over a real audio worker with a fake host, a real history store
// and, for transcriptions, the cloud stand-in on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/worker.hpp"
#include "audio/capture.hpp"
#include "store/history.hpp"
#include "ipc/mod.hpp"
#include "platform/log.hpp"
#include "dictation/recording.hpp"
#include "runtime/task.hpp"
#include "app/state.hpp"
#include "engines/state_engine.hpp"
#include "support/cloud_standin.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"
#include "engines/whisper.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Default key for use_cloud. The first cloud test compares the authorization header with this same
// constant, so its length and content can change without touching that check.
const std::string kKey = "gsk_" + std::string(40, 'k');

// Polls every 5 ms and evaluates the condition once more after the deadline, so a change during
// the last sleep still counts. The condition may run many times on the calling thread and must
// therefore have no side effects.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// A square wave of 40 samples per period: samples 0 to 19 are +amp, 20 to 39 are -amp, and so on.
// The loudest sample is exactly amp, which the silence test relies on to place recordings just
// below and just above the limit.
std::vector<float> tone(std::size_t frames, float amp) {
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) out[i] = (i % 40 < 20) ? amp : -amp;
  return out;
}

// Describes a 16 kHz mono float device, so 16,000 source frames are one second of sound. With the
// default the device stops when the source ends; a test whose recording must outlast its source
// passes loop or silence instead.
audio::FakeDeviceSpec mic(std::vector<float> source, audio::FakeAfterEnd after = audio::FakeAfterEnd::stop) {
  audio::FakeDeviceSpec d;
  d.name = "Test Microphone";
  d.config = audio::InputConfig{16000, 1, audio::SampleFormat::F32};
  d.source = audio::fake_samples(source, audio::SampleFormat::F32);
  // 160 frames at 16,000 per second make one buffer 10 ms of sound.
  d.buffer_frames = 160;
  d.pace = audio::FakePace::fast;
  d.speed = 8.0;
  d.after_end = after;
  return d;
}

// The key is the same on each call, because the tests that reload history.json build a second
// store with a new vault and must open what the fixture's store wrote.
vault::Vault test_vault() {
  std::array<std::uint8_t, 32> key{};
  key.fill(9);
  return vault::Vault::with_key(key);
}

// GoogleTest builds a new fixture object per test, so the session slot, history and device start
// fresh. Peak level, recording limit and cloud configuration are set through free functions
// outside the fixture, so SetUp has to put them back itself.
class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    audio::reset_peak_level();
    // Two hours keeps the limit timer out of the tests that do not shorten it. A short limit left
    // by an earlier test would otherwise end later recordings.
    recording::set_recording_limit(std::chrono::hours(2));
    whisper::CloudConfig cc;
    cc.base_url = cloud.base_url();
    whisper::set_cloud_config(cc);
    cloud.set_default(standin::Reply{200, "hello world"});
    // The folder must exist even before the first recording, since files() iterates it and
    // directory_iterator throws on a missing path.
    fs::create_directories(dir / "audio");
    history = std::make_shared<HistoryStore>(dir / "history.json", dir / "audio", test_vault());
    host = std::make_shared<audio::FakeHost>();
    host->set_devices({mic(tone(16000, 0.5f))});
    auto w = audio::spawn_audio_worker({host, 20ms, 50ms});
    // The next line dereferences the worker, so there must be one. A fatal failure in SetUp also
    // keeps GoogleTest from running the test body.
    ASSERT_TRUE(w.has_value()) << w.error();
    state = AppState::create(*w, history, Settings{}, dir.path());
    app.manage(state);
    // The default settings use the local engine, whose start refuses an unchecked or denied
    // microphone. Granting it here lets tests call record() straight away.
    set_mic(MicAccess::granted);
  }
  // The order matters: first a session the test left open is released, then the work in the
  // background is waited for, and last the cloud configuration is replaced. Folder and server are
  // destroyed after this, with the fixture's members.
  void TearDown() override {
    audio::release_active_recording(*state, app);
    // Background saves and tasks finish before the folder goes.
    rt::wait_idle(5s);
    // Dropping the shared cloud client closes its kept connections, so the stand-in stops at once.
    whisper::set_cloud_config(whisper::CloudConfig{});
  }

  // The microphone flag has its own mutex, separate from those of the settings and the session
  // slot, so it can be changed while a recording runs.
  void set_mic(MicAccess m) {
    std::lock_guard lock(state->mic_m);
    state->mic = m;
  }
  MicAccess mic_flag() {
    std::lock_guard lock(state->mic_m);
    return state->mic;
  }
  // Call it before the start, because the upload uses the key that was set when the recording
  // began. Passing "none" and no key switches back to the local engine.
  void use_cloud(std::string provider = "groq", std::optional<std::string> key = kKey) {
    std::unique_lock lock(state->settings_m);
    state->settings.cloud_provider = std::move(provider);
    state->settings.cloud_api_key = std::move(key);
  }
  // An empty slot means that no session can be stopped or cancelled. It does not mean idle: while
  // a stop transcribes, the slot is already empty and the transcribing flag is what blocks a new
  // start, so many tests check both.
  bool slot_empty() {
    std::lock_guard lock(state->recording_m);
    return !state->recording;
  }
  // Answers an empty string when no session is there. Read it before stopping, since a stop takes
  // the session out of the slot and the id is needed afterwards to find the file and the entry.
  std::string session_id() {
    std::lock_guard lock(state->recording_m);
    return state->recording ? state->recording->id : std::string();
  }
  // Starts, and waits until the fake source has been captured.
  void record() {
    // ASSERT macros need a function returning void, so the outcome shows as a test failure and not
    // as a return value. Waiting for the source to play out means that a stop right after it has
    // sound to work on.
    auto r = ipc::start_recording(app, *state);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(host->wait_played(5s));
  }
  // The recording `id` ended without a transcription and was kept: its file under the final name and a
  // saved entry that a later re-transcription can use.
  void expect_kept_as_interrupted(const std::string& id) {
    EXPECT_TRUE(slot_empty());
    EXPECT_FALSE(state->transcribing.load());
    auto listed = history->entries();
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed[0].id, id);
    EXPECT_EQ(listed[0].text, "");
    // The empty text alone would not tell this case from others; this exact error is the mark of a
    // recording kept without a transcription.
    EXPECT_EQ(listed[0].error, std::optional<std::string>("Transcription was interrupted."));
    ASSERT_TRUE(listed[0].audio_path.has_value());
    EXPECT_TRUE(fs::exists(*listed[0].audio_path));
    const auto on_disk = files();
    EXPECT_NE(std::find(on_disk.begin(), on_disk.end(), fs::path(id + ".flac")), on_disk.end());
    // history.json already holds it: a fresh load (the next start) lists it.
    HistoryStore reloaded(dir / "history.json", dir / "audio", test_vault());
    ASSERT_FALSE(reloaded.entries().empty());
    EXPECT_EQ(reloaded.entries()[0].id, id);
  }
  // Returns bare names in the unspecified order of directory_iterator. Compare the whole list only
  // when at most one file is expected, and search it otherwise.
  std::vector<fs::path> files() {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir / "audio")) out.push_back(e.path().filename());
    return out;
  }

  // Members are destroyed in reverse order, so the folder, declared first, goes last, after the
  // fixture has let go of the state, the host and the store that work in it.
  TempDir dir;
  standin::CloudStandIn cloud;
  std::shared_ptr<HistoryStore> history;
  std::shared_ptr<audio::FakeHost> host;
  std::shared_ptr<AppState> state;
  FakeApp app;
};

}  // namespace

// Follows one recording through the whole road: session, captured file, upload, answered entry and
// stored entry. The session id ties them together, as it is also the entry's id and the name of
// the FLAC file.
TEST_F(Recording, CloudRecordingStopsIntoAnEntryWithTheText) {
  use_cloud();
  set_mic(MicAccess::denied);  // the cloud does not look at the microphone flag
  record();
  const std::string id = session_id();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(ipc::recorder_status(*state).recording_ms.has_value());
  EXPECT_FALSE(ipc::recorder_status(*state).transcribing);

  auto r = ipc::stop_recording(app, *state);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->entry.id, id);
  EXPECT_EQ(r->entry.text, "hello world");
  EXPECT_FALSE(r->entry.error.has_value());
  ASSERT_TRUE(r->entry.audio_path.has_value());
  EXPECT_EQ(fs::path(*r->entry.audio_path), dir / "audio" / (id + ".flac"));
  EXPECT_TRUE(fs::exists(*r->entry.audio_path));
  EXPECT_GT(r->entry.duration_ms, 0u);
  ASSERT_TRUE(r->entry.waveform.has_value());
  EXPECT_FALSE(r->entry.waveform->empty());

  auto listed = history->entries();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], r->entry);
  // Status after a finished stop: no recording time and no transcription under way.
  EXPECT_EQ(ipc::recorder_status(*state), (RecorderStatus{std::nullopt, false}));
  EXPECT_TRUE(slot_empty());
  // The tail went as one WAV part with the key of the start.
  auto sent = cloud.requests_to("/openai/v1/audio/transcriptions");
  // The source is one second, 16,000 samples, far below the 4,800,000 at which the chunker cuts.
  // No part is therefore sent during the recording and the whole sound goes up as the tail.
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_NE(sent[0].field("file"), nullptr);
  EXPECT_EQ(sent[0].field("file")->filename, "part.wav");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + kKey);
  // A second stop finds nothing.
  EXPECT_EQ(ipc::stop_recording(app, *state).error(), "not recording");
}

TEST_F(Recording, StartRefusesWithoutMicrophoneOrWhileBusy) {
  // Local engine: an unchecked or denied microphone refuses; so do a blank key and another provider case.
  struct Case {
    MicAccess mic;
    std::string provider;
    std::optional<std::string> key;
  };
  // With no usable cloud choice the start falls back to the rule for the local engine, which needs
  // a granted microphone. A key of blanks counts as no key, and "Groq" is not "groq", even with a
  // good key beside it.
  const Case refused[] = {
      {MicAccess::unchecked, "none", std::nullopt},
      {MicAccess::denied, "none", std::nullopt},
      {MicAccess::denied, "groq", std::string(" \t\n")},
      {MicAccess::denied, "Groq", kKey},
  };
  for (const auto& c : refused) {
    set_mic(c.mic);
    use_cloud(c.provider, c.key);
    auto r = ipc::start_recording(app, *state);
    ASSERT_FALSE(r.has_value()) << c.provider;
    // The same code that a silent recording gets at its stop, here given before a session exists.
    EXPECT_EQ(r.error(), "MIC_SILENT");
    EXPECT_TRUE(slot_empty());
  }
  use_cloud("none", std::nullopt);
  // After a check that hears the microphone, the local start succeeds.
  host->set_devices({mic(tone(16000, 0.5f), audio::FakeAfterEnd::loop)});
  EXPECT_EQ(ipc::check_mic(*state), (MicStatus{true, true}));
  ASSERT_TRUE(ipc::start_recording(app, *state).has_value());
  // The refused second start must leave the running session in place, which the unchanged id
  // shows.
  const std::string first = session_id();
  auto again = ipc::start_recording(app, *state);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "already recording");
  EXPECT_EQ(session_id(), first);

  // Cancelling empties the slot, so the next refusal comes from the transcribing flag and not from
  // "already recording".
  ipc::cancel_recording(app, *state);
  state->transcribing.store(true);  // a stop still working on the last recording
  EXPECT_EQ(ipc::start_recording(app, *state).error(), "Still transcribing the last recording.");
  EXPECT_EQ(ipc::recorder_status(*state), (RecorderStatus{std::nullopt, true}));
  // The flag was raised by hand, so there is no stop at work that would lower it.
  state->transcribing.store(false);
}

// The worker has to survive a device that cannot be opened: the same worker serves the second
// start, after the device list was replaced.
TEST_F(Recording, FailedOpenLeavesNoSessionAndALaterStartWorks) {
  auto broken = mic(tone(160, 0.5f));
  broken.build_error = "device busy";
  host->set_devices({broken});
  auto r = ipc::start_recording(app, *state);
  ASSERT_FALSE(r.has_value());
  // The error is a fixed prefix followed by detail that includes the device's own reason, so the
  // checks look for the two pieces and leave the wording between them free.
  EXPECT_TRUE(r.error().starts_with("MIC_OPEN_FAILED: ")) << r.error();
  EXPECT_NE(r.error().find("device busy"), std::string::npos) << r.error();
  EXPECT_TRUE(slot_empty());

  host->set_devices({mic(tone(160, 0.5f))});
  EXPECT_TRUE(ipc::start_recording(app, *state).has_value());
  EXPECT_FALSE(slot_empty());
}

TEST_F(Recording, SilentRecordingIsDeletedWithoutAnEntry) {
  // 31 of 32,767 is silence; 33 is kept (the 16-bit value of 32/32767 may round either way).
  struct Case {
    float amp;
    bool silent;
  };
  // The limit is a 16-bit peak of 32. An amplitude of 31/32767 becomes 31 and is dropped, while
  // 33/32767 stays at 32 or more however it is rounded.
  const Case cases[] = {{31.0f / 32767.0f, true}, {0.0f, true}, {33.0f / 32767.0f, false}};
  for (const auto& c : cases) {
    host->set_devices({mic(tone(16000, c.amp))});
    record();
    auto r = ipc::stop_recording(app, *state);
    if (c.silent) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "MIC_SILENT");
    } else {
      EXPECT_TRUE(r.has_value()) << r.error();  // the local engine is not running: an entry with the error
    }
    // Both outcomes must lower the flag, or the next round's start would be refused as still
    // transcribing.
    EXPECT_FALSE(state->transcribing.load());
  }
  // Three rounds leave one entry, from the amplitude 33. The two silent ones ended with an error
  // and left neither entry nor file.
  EXPECT_EQ(history->entries().size(), 1u);
  EXPECT_EQ(files().size(), 1u);  // only the kept recording
}

// An engine failure does not make the stop itself fail. The caller gets an entry with empty text,
// an error and the audio, so the recording can be transcribed again.
TEST_F(Recording, FailedTranscriptionStillAnswersTheEntryWithItsError) {
  // The local engine is not running: the entry keeps its audio and carries the engine's error.
  record();
  auto r = ipc::stop_recording(app, *state);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->entry.text, "");
  ASSERT_TRUE(r->entry.error.has_value());
  // This text is what the entry carries while a transcription is running. Finding something else
  // proves that the engine's real error replaced it.
  EXPECT_NE(*r->entry.error, "Transcription was interrupted.");
  ASSERT_TRUE(r->entry.audio_path.has_value());
  EXPECT_TRUE(fs::exists(*r->entry.audio_path));
  ASSERT_EQ(history->entries().size(), 1u);
  EXPECT_EQ(history->entries()[0].error, r->entry.error);
}

// The upload succeeds with status 200 but holds just white space. Unlike a silent recording, which
// is deleted, this one had sound, so it keeps its entry and gets an error that explains the
// missing text.
TEST_F(Recording, BlankTranscriptIsStoredAsNoSpeech) {
  use_cloud();
  cloud.set_default(standin::Reply{200, " \n "});
  record();
  auto r = ipc::stop_recording(app, *state);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->entry.error, std::optional<std::string>("No speech was recognised."));
}

TEST_F(Recording, PlaceholderIsListedWhileTranscribingAndItsDeletionIsReported) {
  use_cloud();
  standin::Reply slow{200, "late text"};
  // The delay opens a window in which the stop is waiting for its text and the test can look at
  // the state in between.
  slow.delay = 3s;
  cloud.set_default(slow);
  record();
  const std::string id = session_id();
  // Starts as an error with its own text, so a stop that never assigned a result cannot pass for
  // one of the expected answers. The stopper thread writes it, and the test reads it after join().
  std::expected<TranscribeResult, std::string> result = std::unexpected(std::string("unset"));
  std::thread stopper([&] { result = ipc::stop_recording(app, *state); });
  // The entry is stored before the transcription is back, so its appearance tells the test that
  // the stop has reached the upload stage.
  ASSERT_TRUE(wait_until([&] { return !history->entries().empty(); }));
  auto listed = history->entries();
  EXPECT_EQ(listed[0].id, id);
  EXPECT_EQ(listed[0].error, std::optional<std::string>("Transcription was interrupted."));
  EXPECT_EQ(ipc::recorder_status(*state), (RecorderStatus{std::nullopt, true}));
  // The two refusals have different sources: a start is blocked by the transcribing flag, while
  // another stop fails because the slot is already empty.
  EXPECT_EQ(ipc::start_recording(app, *state).error(), "Still transcribing the last recording.");
  EXPECT_EQ(ipc::stop_recording(app, *state).error(), "not recording");
  // The deletion has to come before the delayed reply. When the text arrives the stop finds its
  // entry gone, and it answers an error instead of bringing the deleted recording back.
  EXPECT_EQ(history::delete_entry(*history, id), true);
  cloud.release();
  stopper.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "The recording was deleted while it was being transcribed.");
  EXPECT_TRUE(history->entries().empty());
  EXPECT_FALSE(state->transcribing.load());
}

TEST_F(Recording, CancelReleasesTheSessionAndDeletesTheRecording) {
  {
    // This capture lives in its own block so that it ends before the second one begins and the two
    // phases are judged apart.
    diag::Capture log;
    ipc::cancel_recording(app, *state);  // idle: the worker is still asked, nothing is logged
    EXPECT_EQ(log.count("released the active recording"), 0u);
  }
  record();
  diag::Capture log;
  ipc::cancel_recording(app, *state);
  EXPECT_TRUE(log.contains("[audio] released the active recording stream"));
  EXPECT_TRUE(slot_empty());
  EXPECT_FALSE(state->transcribing.load());
  // The file may disappear a little after the cancel has returned, so this polls instead of
  // looking once.
  EXPECT_TRUE(wait_until([&] { return files().empty(); }));
  EXPECT_EQ(ipc::stop_recording(app, *state).error(), "not recording");
}

// A stop has two halves: taking the session, which empties the slot and raises the flag, and
// asking the worker to finish. The test runs them separately to place a release in the gap between
// them.
TEST_F(Recording, CancelAfterAStopTookTheSessionLeavesThatRecordingAlone) {
  record();
  // A stop has just taken the session and not yet asked the worker to finish.
  auto taken = state::take_recording_session(*state, std::nullopt);
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(state->transcribing.load());
  audio::release_active_recording(*state, app);  // sign-out or going offline at that moment
  // The release saw an empty slot and had to leave the worker alone. An outcome here shows that
  // the recording is still there for the stop that owns it.
  auto outcome = state->audio->stop();
  EXPECT_TRUE(outcome.has_value()) << outcome.error();
  // The test carried out the stop by hand, so it also lowers the flag that taking the session
  // raised.
  state->transcribing.store(false);
}

TEST_F(Recording, TakeOnlyTakesTheExpectedSession) {
  record();
  // A default time_point is the clock's epoch, which does not match the running session. The
  // refusal must change nothing: the flag stays down and the session stays in its slot.
  auto wrong = state::take_recording_session(*state, std::chrono::steady_clock::time_point{});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), "not recording");
  EXPECT_FALSE(state->transcribing.load());
  EXPECT_FALSE(slot_empty());
}

TEST_F(Recording, CheckMicDuringARecordingKeepsTheFlag) {
  // A looping source keeps giving sound, so the check made during the recording does not depend on
  // how much of the source has been played.
  host->set_devices({mic(tone(16000, 0.5f), audio::FakeAfterEnd::loop)});
  ASSERT_TRUE(ipc::start_recording(app, *state).has_value());
  EXPECT_EQ(ipc::check_mic(*state), (MicStatus{true, true}));
  EXPECT_EQ(mic_flag(), MicAccess::granted);
  ipc::cancel_recording(app, *state);

  // A quiet device and a failing one are both denied.
  host->set_devices({mic(std::vector<float>(16000, 0.0f), audio::FakeAfterEnd::silence)});
  EXPECT_EQ(ipc::check_mic(*state), (MicStatus{false, true}));
  EXPECT_EQ(mic_flag(), MicAccess::denied);
  // The pair keeps two facts apart. A denied microphone gives {false, true}, checked but not
  // usable, and one that was not checked yet gives {false, false}.
  EXPECT_EQ(ipc::mic_status(*state), (MicStatus{false, true}));
  set_mic(MicAccess::unchecked);
  EXPECT_EQ(ipc::mic_status(*state), (MicStatus{false, false}));
}

TEST_F(Recording, LevelAndDeviceQueries) {
  audio::raise_peak_level(0.25f);
  EXPECT_FLOAT_EQ(ipc::recording_level(), 0.25f);
  // Reading the level also resets it, so a second read with no new sound in between gives zero.
  EXPECT_EQ(ipc::recording_level(), 0.0f);

  auto devices = ipc::list_input_devices(*state);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "Test Microphone");
  host->set_enumerate_error("server gone");
  diag::Capture log;
  // A failed enumeration reaches the caller as an empty list, the same as having no devices; the
  // log line is what tells the two apart.
  EXPECT_TRUE(ipc::list_input_devices(*state).empty());
  EXPECT_TRUE(log.contains("[audio] list_input_devices failed: "));
}

TEST_F(Recording, LimitStopsTheRecordingAndReportsThroughEvents) {
  use_cloud();
  // Set before the start so that this recording's timer uses it. The source lasts 100 ms and
  // silence follows, which keeps the stream open until the 400 ms are over.
  recording::set_recording_limit(400ms);
  host->set_devices({mic(tone(1600, 0.5f), audio::FakeAfterEnd::silence)});
  ASSERT_TRUE(ipc::start_recording(app, *state).has_value());
  ASSERT_TRUE(wait_until([&] { return app.events().size() >= 2; }, 10s));
  auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  // The first event announces that the transcription has begun and carries no data; the result
  // comes with the second.
  EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"recording:limit_transcribing", "null"}));
  EXPECT_EQ(events[1].first, "recording:limit_reached");
  auto payload = json::parse(events[1].second);
  EXPECT_TRUE(payload["error"].is_null());
  ASSERT_TRUE(payload["entry"].is_object());
  EXPECT_EQ(payload["entry"]["text"], "hello world");
  // The flag may be lowered just after the second event was sent, hence the polling.
  EXPECT_TRUE(wait_until([&] { return !state->transcribing.load(); }));
  EXPECT_TRUE(slot_empty());
}

// A stream that fails mid-recording ends it as the limit does: what was captured is saved with its text,
// and the limit event carries the reason beside the entry.
TEST_F(Recording, ALostStreamEndsTheRecordingLikeTheLimitAndSaysWhy) {
  use_cloud();
  host->set_devices({mic(tone(1600, 0.5f), audio::FakeAfterEnd::silence)});
  ASSERT_TRUE(ipc::start_recording(app, *state).has_value());
  // The error must come after the tone has been captured. Raised earlier, it could find nothing
  // audible to save.
  ASSERT_TRUE(host->wait_played(5s));
  // Read while the session is still in the slot; the failure takes it out and the id is needed for
  // the checks below.
  const std::string id = session_id();
  host->raise_stream_error("Connection terminated");
  ASSERT_TRUE(wait_until([&] { return app.events().size() >= 2; }, 10s));
  auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"recording:limit_transcribing", "null"}));
  EXPECT_EQ(events[1].first, "recording:limit_reached");
  auto payload = json::parse(events[1].second);
  ASSERT_TRUE(payload["entry"].is_object());
  EXPECT_EQ(payload["entry"]["id"], id);
  EXPECT_EQ(payload["entry"]["text"], "hello world");
  // Entry and error are both set here. An ordinary limit leaves the error null, so this sentence,
  // with the device's reason in brackets, is how the page learns of the early end.
  EXPECT_EQ(payload["error"],
            "The recording was ended early because the sound server stopped it (Connection terminated).");
  EXPECT_TRUE(wait_until([&] { return !state->transcribing.load(); }));
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(fs::exists(dir / "audio" / (id + ".flac")));
  // A stop pressed afterwards finds nothing to stop.
  EXPECT_FALSE(ipc::stop_recording(app, *state).has_value());
}

// The silence is deleted as at an ordinary stop, but the second event still has to come, so that a
// page that saw the first one does not wait for ever.
TEST_F(Recording, LimitOnASilentRecordingReportsNothingButTheEmptyPayload) {
  recording::set_recording_limit(300ms);
  host->set_devices({mic(std::vector<float>(1600, 0.0f), audio::FakeAfterEnd::silence)});
  ASSERT_TRUE(ipc::start_recording(app, *state).has_value());
  ASSERT_TRUE(wait_until([&] { return app.events().size() >= 2; }, 10s));
  auto events = app.events();
  // Compares the raw text, so the order of the two keys and the absence of spaces are part of the
  // check.
  EXPECT_EQ(events[1], (std::pair<std::string, std::string>{"recording:limit_reached",
                                                            R"({"entry":null,"error":null})"}));
}

TEST_F(Recording, StoppedBeforeTheLimitOrRestartedNeverGetsALimitEvent) {
  use_cloud();
  recording::set_recording_limit(600ms);
  record();
  ASSERT_TRUE(ipc::stop_recording(app, *state).has_value());
  // A new recording gets its own timer; the old one (aborted) never stops it.
  recording::set_recording_limit(std::chrono::hours(2));
  host->set_devices({mic(tone(1600, 0.5f), audio::FakeAfterEnd::silence)});
  ASSERT_TRUE(ipc::start_recording(app, *state).has_value());
  // Twice the first recording's 600 ms limit. A timer left over from it would have fired by now,
  // emptied the slot and sent events.
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(app.events().empty());
  EXPECT_FALSE(slot_empty());
}

TEST_F(Recording, ARecordingRunningAtExitIsKeptForALaterTranscription) {
  record();
  const std::string id = session_id();
  // Takes the state alone and ends the recording without transcribing it, so leaving does not wait
  // for an engine.
  recording::finish_at_exit(*state);
  expect_kept_as_interrupted(id);

  recording::finish_at_exit(*state);  // idle: nothing happens
  EXPECT_EQ(history->entries().size(), 1u);
}

TEST_F(Recording, ARecordingLeftByAnEarlierPageIsKeptAsInterrupted) {
  record();
  const std::string id = session_id();
  diag::Capture log;
  std::optional<HistoryEntry> kept = ipc::keep_interrupted_recording(app, *state);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->id, id);
  EXPECT_EQ(kept->error, std::optional<std::string>("Transcription was interrupted."));
  EXPECT_TRUE(slot_empty());
  EXPECT_FALSE(state->transcribing.load());
  // That log line belongs to the release that discards a recording. Its absence shows that keeping
  // took the other road.
  EXPECT_EQ(log.count("released the active recording"), 0u);
  // The full list is compared: one file under its final name and no partial file beside it.
  EXPECT_EQ(files(), (std::vector<fs::path>{id + ".flac"}));
  // Saved already: a page process that dies right after does not lose it.
  HistoryStore reloaded(dir / "history.json", dir / "audio", test_vault());
  ASSERT_EQ(reloaded.entries().size(), 1u);
  EXPECT_EQ(reloaded.entries()[0].id, id);
  EXPECT_EQ(reloaded.entries()[0].error, std::optional<std::string>("Transcription was interrupted."));
  // The microphone is free again for the next dictation.
  EXPECT_TRUE(ipc::start_recording(app, *state).has_value());
}

TEST_F(Recording, KeepingWhenIdleOrSilentLeavesNoEntry) {
  EXPECT_FALSE(ipc::keep_interrupted_recording(app, *state).has_value());
  EXPECT_TRUE(history->entries().empty());
  // Half a second of zeros: there is a session to end, but nothing audible in it worth keeping.
  host->set_devices({mic(std::vector<float>(8000, 0.0f))});
  record();
  EXPECT_FALSE(ipc::keep_interrupted_recording(app, *state).has_value());
  EXPECT_TRUE(history->entries().empty());
  EXPECT_TRUE(wait_until([&] { return files().empty(); }));
  EXPECT_TRUE(slot_empty());
}

// The session is already out of the slot, so keeping must answer nothing and leave the worker's
// recording for the stop that took it.
TEST_F(Recording, KeepingLeavesARecordingThatAStopIsTranscribingToThatStop) {
  record();
  auto taken = state::take_recording_session(*state, std::nullopt);  // a stop has just taken it
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(ipc::keep_interrupted_recording(app, *state).has_value());
  auto outcome = state->audio->stop();  // the stop still finds its recording
  EXPECT_TRUE(outcome.has_value()) << outcome.error();
  state->transcribing.store(false);
  // The worker's own stop adds no entry; storing one is a later step of the full stop command,
  // which this test does not run.
  EXPECT_TRUE(history->entries().empty());
}

// Sixteen samples make one millisecond and the remainder is dropped: 15,999 / 16 is 999.9 and
// gives 999.
TEST(RecordingDuration, WholeMillisecondsOfSixteenKilohertzSamples) {
  EXPECT_EQ(recording::duration_ms(16'000), 1'000u);
  EXPECT_EQ(recording::duration_ms(15'999), 999u);
  EXPECT_EQ(recording::duration_ms(0), 0u);
  EXPECT_EQ(recording::duration_ms(16), 1u);
}

TEST(RecordingCommands, AreInTheTableWithTheirKinds) {
  const auto& table = ipc::command_table();
  // The three commands that end a recording are async; starting one and the queries are sync.
  const std::pair<const char*, ipc::Kind> expected[] = {
      {"start_recording", ipc::Kind::sync},   {"stop_recording", ipc::Kind::async},
      {"cancel_recording", ipc::Kind::async}, {"keep_interrupted_recording", ipc::Kind::async},
      {"recording_level", ipc::Kind::sync},
      {"recorder_status", ipc::Kind::sync},   {"mic_status", ipc::Kind::sync},
      {"check_mic", ipc::Kind::sync},         {"list_input_devices", ipc::Kind::sync},
  };
  for (const auto& [name, kind] : expected) {
    const ipc::Command* c = table.find(name);
    // Fatal on purpose, because the lines below dereference the pointer.
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->kind, kind) << name;
    EXPECT_TRUE(c->args.empty()) << name;
  }
}

TEST_F(Recording, SignOutOrGoingOfflineKeepsTheRecordingAsInterrupted) {
  (void)ipc::command_table();  // building the table installs the recording step of the engines' shutdown
  record();
  const std::string id = session_id();
  // Shutting the engines down reaches the recording through a step that command_table() installs,
  // so the table has to be built before this call.
  state::shutdown_engines(app, *state);
  expect_kept_as_interrupted(id);

  state::shutdown_engines(app, *state);  // idle: nothing happens
  EXPECT_EQ(history->entries().size(), 1u);
}

TEST_F(Recording, StopAndKeepAnswersTheEntryAndLeavesAStopsRecordingAlone) {
  EXPECT_FALSE(recording::stop_and_keep_as_interrupted(app, *state));  // idle
  record();
  const std::string id = session_id();
  auto kept = recording::stop_and_keep_as_interrupted(app, *state);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->id, id);
  expect_kept_as_interrupted(id);

  // A stop that has just taken the session owns that recording: nothing is ended under it.
  host->set_devices({mic(tone(16000, 0.5f))});
  record();
  auto taken = state::take_recording_session(*state, std::nullopt);
  ASSERT_TRUE(taken.has_value());
  // Empty for the same reason as in the idle case: the slot holds no session, although the worker
  // still has a recording.
  EXPECT_FALSE(recording::stop_and_keep_as_interrupted(app, *state));
  auto outcome = state->audio->stop();
  EXPECT_TRUE(outcome.has_value()) << outcome.error();
  state->transcribing.store(false);
}

// A start looks at the transcribing flag twice, before it waits for the slot and again once it
// holds it. Without the second look it could begin a recording while a stop that came in between
// is transcribing.
TEST_F(Recording, StartThatWaitedForTheSlotRechecksTheTranscribingFlag) {
  // A default expected<void> is a success, so the refusal checked below can only come from the
  // start itself.
  std::expected<void, std::string> result;
  {
    // A stop holds the slot while it takes the session and sets the flag.
    std::unique_lock slot(state->recording_m);
    std::thread starter([&] { result = ipc::start_recording(app, *state); });
    std::this_thread::sleep_for(100ms);  // the start has passed its first check and waits for the slot
    // Raised after the sleep and before the unlock: earlier, the first check would catch it;
    // later, the waiting start could get through.
    state->transcribing.store(true);
    slot.unlock();
    starter.join();
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Still transcribing the last recording.");
  EXPECT_TRUE(slot_empty());
  // The refusal comes before the device is touched, so there is no stream to close again.
  EXPECT_EQ(host->streams_built(), 0u);
  state->transcribing.store(false);
}
