#include "dictation/recording.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "audio/worker.hpp"
#include "audio/capture.hpp"
#include "audio/writer.hpp"
#include "store/history.hpp"
#include "platform/format.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "records/records.hpp"
#include "app/state.hpp"
#include "engines/state_engine.hpp"
#include "platform/text_ws.hpp"
#include "desktop/tray.hpp"
#include "engines/whisper.hpp"

#include "dictation/transcribe_recording.hpp"

RecordingSession::~RecordingSession() {
  limit_timer.abort();
  if (part_channel) part_channel->abort();
}

namespace {

constexpr std::string_view kNotRecording = "not recording";
constexpr std::string_view kStillTranscribing = "Still transcribing the last recording.";
constexpr std::string_view kMicSilent = "MIC_SILENT";
constexpr std::string_view kEmptyRecording = "empty recording";

std::string what_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Runs `f` on the blocking pool and waits; a job that throws (or cannot be queued) becomes
// "recording task failed: {}".
template <class F>
auto blocking_or_task_error(F&& f) -> decltype(f()) {
  using R = decltype(f());
  try {
    return rt::blocking_pool().submit(std::forward<F>(f)).get();
  } catch (...) {
    return R(std::unexpect, fmtx::format("recording task failed: {}", what_of(std::current_exception())));
  }
}

std::mutex g_limit_m;
std::optional<std::chrono::milliseconds> g_limit;

std::chrono::milliseconds default_limit() {
#ifdef VOCARRA_TEST_HOOKS
  if (const char* v = std::getenv("VOCARRA_TEST_RECORDING_LIMIT_MS"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    unsigned long long ms = std::strtoull(v, &end, 10);
    if (end != v && *end == '\0' && ms > 0) return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  }
#endif
  return std::chrono::duration_cast<std::chrono::milliseconds>(recording::RECORDING_LIMIT);
}

// Clears the transcribing state on every way out of the stop road once the session was taken.
struct TranscribingGuard {
  AppHandle& app;
  AppState& state;
  TranscribingGuard(AppHandle& a, AppState& s) : app(a), state(s) {}
  TranscribingGuard(const TranscribingGuard&) = delete;
  TranscribingGuard& operator=(const TranscribingGuard&) = delete;
  ~TranscribingGuard() {
    tray::set_recording_icon(app, false);
    state.transcribing.store(false);
  }
};

std::filesystem::path recordings_dir(const AppState& state) {
  if (state.history) return state.history->recordings_dir();
  return state.audio_roots.empty() ? state.data_dir / "audio" : state.audio_roots.front();
}

void delete_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// Flushes a finished recording to stable storage; the failure's text otherwise.
std::expected<void, std::string> flush_file(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(std::string(std::strerror(err)));
  return {};
}

// The placeholder of the stop road: the recording is flushed to the disk and its entry is at the top of the
// history when this returns; history.json is written on the pool meanwhile (its failure reaches the page as
// an event), so the reply never waits for the encoding and writing of a long history.
std::expected<HistoryEntry, std::string> put_placeholder(AppState& state, const std::string& id,
                                                         const std::filesystem::path& final_path,
                                                         std::uint64_t duration, std::vector<float> waveform) {
  if (!state.history) return std::unexpected(std::string("the history store is not open"));
  if (auto synced = flush_file(final_path); !synced) {
    diag::linef("[audio] syncing the recording failed: {}", synced.error());
  }
  return state.history->insert_front_saving_soon(
      history::recording_entry(id, final_path, duration, std::move(waveform),
                               history::Outcome(std::unexpected(std::string(history::kInterrupted)))));
}

}  // namespace

// ---- the session ------------------------------------------------------------------------

namespace state {

std::expected<std::shared_ptr<RecordingSession>, std::string> take_recording_session(
    AppState& state, std::optional<std::chrono::steady_clock::time_point> expected_start) {
  std::lock_guard lock(state.recording_m);
  if (!state.recording || (expected_start && state.recording->started != *expected_start)) {
    return std::unexpected(std::string(kNotRecording));
  }
  std::shared_ptr<RecordingSession> taken = std::move(state.recording);
  state.recording.reset();
  state.transcribing.store(true);
  return taken;
}

}  // namespace state

namespace audio {

void release_active_recording(AppState& state, AppHandle& app) {
  std::shared_ptr<RecordingSession> session;
  {
    // The slot stays locked across the Cancel exchange, so a stop cannot take the session in between and
    // then find its recording cancelled under it.
    std::lock_guard lock(state.recording_m);
    session = std::move(state.recording);
    state.recording.reset();
    // With no session and a stop transcribing, the worker's recording (if any) is the stop's.
    if (!session && state.transcribing.load()) return;
    if (state.audio) state.audio->cancel();
  }
  if (!session) return;
  session.reset();
  tray::set_recording_icon(app, false);
  diag::line("[audio] released the active recording stream");
}

}  // namespace audio

// ---- the stop road and the limit -----------------------------------------------------------------------

namespace recording {

std::chrono::milliseconds recording_limit() {
  std::lock_guard lock(g_limit_m);
  if (!g_limit) g_limit = default_limit();
  return *g_limit;
}

void set_recording_limit(std::chrono::milliseconds limit) {
  std::lock_guard lock(g_limit_m);
  g_limit = limit;
}

std::expected<HistoryEntry, std::string> stop_and_transcribe(
    AppHandle& app, AppState& state, std::optional<std::chrono::steady_clock::time_point> expected_start) {
  // 1. Take the session (this sets the transcribing flag).
  auto taken = state::take_recording_session(state, expected_start);
  if (!taken) return std::unexpected(taken.error());
  std::shared_ptr<RecordingSession> session = std::move(*taken);
  std::shared_ptr<AppState> owned = state::shared_state(app, state);

  // 2. From here every way out turns the tray idle and clears the flag.
  TranscribingGuard guard(app, state);

  // 3. The limit stop announces itself.
  if (expected_start) (void)app.emit(std::string(kLimitTranscribing), "null");

  // 4. The worker finishes the file.
  auto outcome = blocking_or_task_error([owned]() -> std::expected<RecordingOutcome, std::string> {
    if (!owned->audio) return std::unexpected(std::string(kNotRecording));
    return owned->audio->stop();
  });
  if (!outcome) return std::unexpected(outcome.error());

  // 5. A write error is noted; the road goes on with what was saved.
  if (outcome->write_error) diag::linef("[audio] the saved recording is incomplete: {}", *outcome->write_error);

  // 6. Silence is thrown away.
  if (outcome->peak <= SILENT_PEAK) {
    delete_quietly(outcome->path);
    return std::unexpected(std::string(kMicSilent));
  }

  // 7. The road now owns the part task; the rest of the session (its limit timer) is released.
  const std::string id = session->id;
  std::optional<parts::PartTask> part_channel = std::move(session->part_channel);
  session->part_channel.reset();
  session.reset();
  const std::uint64_t duration = duration_ms(outcome->total_samples);
  std::vector<float> waveform = std::move(outcome->waveform);
  outcome->waveform.clear();
  const std::filesystem::path final_path = outcome->path;

  // 8. The placeholder (on the pool) and the transcription (here) run at the same time.
  std::future<std::expected<HistoryEntry, std::string>> placeholder;
  std::optional<std::string> placeholder_error;
  try {
    placeholder = rt::blocking_pool().submit([owned, id, final_path, duration, waveform = std::move(waveform)]() mutable {
      return put_placeholder(*owned, id, final_path, duration, std::move(waveform));
    });
  } catch (...) {
    placeholder_error = fmtx::format("recording task failed: {}", what_of(std::current_exception()));
  }
  const std::optional<std::string> note = incomplete_recording_note(*outcome, part_channel.has_value());
  history::Outcome text = transcribe_stopped_recording(std::move(*outcome), std::move(part_channel), owned);
  std::expected<HistoryEntry, std::string> entry = std::unexpected(std::string());
  if (placeholder_error) {
    entry = std::unexpected(*placeholder_error);
  } else {
    try {
      entry = placeholder.get();
    } catch (...) {
      entry = std::unexpected(fmtx::format("recording task failed: {}", what_of(std::current_exception())));
    }
  }

  // 9. Combine.
  if (entry) {
    std::optional<HistoryEntry> updated =
        owned->history ? store_transcription(*owned->history, entry->id, text, note) : std::nullopt;
    if (!updated) return std::unexpected(std::string("The recording was deleted while it was being transcribed."));
    owned->history->save_soon();  // joins the placeholder's save when that has not started yet
    return std::move(*updated);
  }
  diag::linef("[history] recording not saved: {}", entry.error());
  if (text) return history::new_entry(std::move(*text), duration);
  return std::unexpected(text.error());
}

void limit_timer(AppHandle& app, std::chrono::steady_clock::time_point started, std::shared_ptr<AppState> state,
                 std::stop_token stop) {
  if (!rt::sleep_for(stop, recording_limit())) return;
  if (stop.stop_requested()) return;
  AppHandle* handle = &app;
  rt::TaskHandle t = rt::spawn("recording-limit", [handle, started, state](std::stop_token) {
    stop_at_limit(*handle, started, *state);
  });
  if (!t) diag::line("[audio] the recording limit stop could not be started");
}

void stop_at_limit(AppHandle& app, std::chrono::steady_clock::time_point started, AppState& state) {
  auto result = stop_and_transcribe(app, state, started);
  LimitReached payload;
  if (result) {
    payload.entry = std::move(*result);
  } else {
    const std::string& e = result.error();
    if (e == kNotRecording) return;
    if (e != kMicSilent && e != kEmptyRecording) {
      diag::linef("[audio] recording stopped at the limit: {}", e);
      payload.error = e;
    }
  }
  std::string failure;
  if (!app.emit(std::string(kLimitReached), records::write(payload), &failure)) {
    diag::linef("[audio] recording limit event failed: {}", failure);
  }
}

audio::CaptureLost capture_lost_stop(AppHandle& app, AppState& state, std::string id) {
  std::shared_ptr<AppState> owned = state::shared_state(app, state);
  AppHandle* handle = &app;
  return [handle, owned, id = std::move(id)](std::string why) {
    rt::TaskHandle t = rt::spawn("recording-lost", [handle, owned, id, why = std::move(why)](std::stop_token) {
      // The start stores the session under the slot lock before this can read it.
      std::optional<std::chrono::steady_clock::time_point> started;
      {
        std::lock_guard lock(owned->recording_m);
        if (owned->recording && owned->recording->id == id) started = owned->recording->started;
      }
      if (!started) return;  // already stopped, cancelled, or another recording by now
      auto result = stop_and_transcribe(*handle, *owned, *started);
      LimitReached payload;
      if (result) {
        payload.entry = std::move(*result);
        payload.error = why;
      } else if (result.error() == kNotRecording) {
        return;
      } else if (result.error() == kMicSilent || result.error() == kEmptyRecording) {
        payload.error = why;
      } else {
        payload.error = fmtx::format("{} {}", why, result.error());
      }
      std::string failure;
      if (!handle->emit(std::string(kLimitReached), records::write(payload), &failure)) {
        diag::linef("[audio] recording limit event failed: {}", failure);
      }
    });
    if (!t) diag::line("[audio] the lost-stream stop could not be started");
  };
}

namespace {

std::optional<HistoryEntry> keep_as_interrupted(AppState& state) {
  auto taken = state::take_recording_session(state, std::nullopt);
  if (!taken) return std::nullopt;
  std::shared_ptr<RecordingSession> session = std::move(*taken);
  struct ClearFlag {
    AppState& s;
    ~ClearFlag() { s.transcribing.store(false); }
  } clear_flag{state};
  if (!state.audio) return std::nullopt;
  auto outcome = state.audio->stop();
  if (!outcome) {
    diag::linef("[audio] the running recording could not be finished: {}", outcome.error());
    return std::nullopt;
  }
  if (outcome->write_error) diag::linef("[audio] the saved recording is incomplete: {}", *outcome->write_error);
  if (outcome->peak <= SILENT_PEAK) {
    delete_quietly(outcome->path);
    return std::nullopt;
  }
  const std::string id = session->id;
  session.reset();  // the part task (cloud) ends here; the entry can be transcribed again later
  auto entry = audio::persist_stopped_recording(state, id, outcome->path, duration_ms(outcome->total_samples),
                                                std::move(outcome->waveform));
  if (!entry) {
    diag::linef("[history] recording not saved: {}", entry.error());
    return std::nullopt;
  }
  diag::line("[audio] the running recording was saved for a later transcription");
  return std::move(*entry);
}

}  // namespace

std::optional<HistoryEntry> stop_and_keep_as_interrupted(AppHandle& app, AppState& state) {
  const bool was_recording = [&] {
    std::lock_guard lock(state.recording_m);
    return static_cast<bool>(state.recording);
  }();
  auto kept = keep_as_interrupted(state);
  if (was_recording) tray::set_recording_icon(app, false);
  return kept;
}

void finish_at_exit(AppState& state) { (void)keep_as_interrupted(state); }

std::optional<HistoryEntry> keep_orphaned_recording(AppHandle& app, AppState& state) {
  const bool has_session = [&] {
    std::lock_guard lock(state.recording_m);
    return static_cast<bool>(state.recording);
  }();
  if (!has_session) {
    // No session: a capture the worker still runs without one is dropped, as a cancel drops it.
    audio::release_active_recording(state, app);
    return std::nullopt;
  }
  std::optional<HistoryEntry> kept = stop_and_keep_as_interrupted(app, state);
  // Saved at once: the page that asked may be as short-lived as the one before it.
  if (kept && state.history) history_save(*state.history);
  return kept;
}

}  // namespace recording

// ---- the commands' bodies ------------------------------------------------------------------------------

namespace ipc {

std::expected<void, std::string> start_recording(AppHandle& app, AppState& state) {
  // 1-3. Engine, microphone, a stop still transcribing.
  std::optional<CloudEngine> engine = state::cloud_engine(state);
  if (!engine) {
    std::lock_guard lock(state.mic_m);
    if (state.mic != MicAccess::granted) return std::unexpected(std::string(kMicSilent));
  }
  if (state.transcribing.load()) return std::unexpected(std::string(kStillTranscribing));

  // 4. The slot stays locked until the session is stored or the start failed.
  std::unique_lock slot(state.recording_m);
  if (state.recording) return std::unexpected(std::string("already recording"));
  // A stop may have taken a session between the check above and this lock.
  if (state.transcribing.load()) return std::unexpected(std::string(kStillTranscribing));

  // 5-8.
  std::optional<std::string> device;
  {
    std::shared_lock lock(state.settings_m);
    device = state.settings.input_device;
  }
  std::string id = platform::uuid_v4();
  std::optional<parts::PartTask> part_channel;
  if (engine) part_channel = parts::start_part_task(*engine, parts::CLOUD_CONCURRENCY);
  const std::filesystem::path folder = recordings_dir(state);
  const std::filesystem::path writing = folder / (id + ".writing.flac");
  const std::filesystem::path final_path = folder / (id + ".flac");

  // 9-10. The worker opens the device and starts the writer.
  std::optional<PartSender> worker_sender;
  if (part_channel) worker_sender = part_channel->sender();
  std::expected<void, std::string> started_ok =
      state.audio ? state.audio->start(device, writing, final_path, std::move(worker_sender),
                                       recording::capture_lost_stop(app, state, id))
                  : std::unexpected(std::string("the audio worker is not running"));
  if (!started_ok) {
    // Dropping the senders closes the channel; no part was ever sent, so the part task has nothing to do.
    part_channel.reset();
    return std::unexpected(fmtx::format("MIC_OPEN_FAILED: {}", started_ok.error()));
  }

  // 11. The session with its limit timer.
  auto session = std::make_shared<RecordingSession>();
  session->id = std::move(id);
  session->started = std::chrono::steady_clock::now();
  session->part_channel = std::move(part_channel);
  std::shared_ptr<AppState> owned = state::shared_state(app, state);
  AppHandle* handle = &app;
  const auto started = session->started;
  session->limit_timer = rt::spawn("recording-limit-timer", [handle, started, owned](std::stop_token stop) {
    recording::limit_timer(*handle, started, owned, stop);
  });
  if (!session->limit_timer) diag::line("[audio] the recording limit timer could not be started");
  state.recording = std::move(session);
  slot.unlock();

  // 12-13.
  if (engine) (void)rt::spawn("groq-warm-up", [](std::stop_token) { whisper::warm_up_groq(); });
  tray::set_recording_icon(app, true);
  return {};
}

void cancel_recording(AppHandle& app, AppState& state) { audio::release_active_recording(state, app); }

std::optional<HistoryEntry> keep_interrupted_recording(AppHandle& app, AppState& state) {
  return recording::keep_orphaned_recording(app, state);
}

RecorderStatus recorder_status(AppState& state) {
  if (state.transcribing.load()) return RecorderStatus{std::nullopt, true};
  RecorderStatus status;
  {
    std::lock_guard lock(state.recording_m);
    if (state.recording) {
      auto elapsed = std::chrono::steady_clock::now() - state.recording->started;
      if (elapsed.count() < 0) {
        status.recording_ms = 0;
      } else {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        status.recording_ms = static_cast<std::uint64_t>(ms);
      }
    }
  }
  status.transcribing = state.transcribing.load();
  return status;
}

MicStatus mic_status(AppState& state) {
  std::lock_guard lock(state.mic_m);
  return MicStatus{state.mic == MicAccess::granted, state.mic != MicAccess::unchecked};
}

MicStatus check_mic(AppState& state) {
  std::optional<std::string> device;
  {
    std::shared_lock lock(state.settings_m);
    device = state.settings.input_device;
  }
  std::optional<bool> granted =
      state.audio ? audio::probe_mic_granted(*state.audio, device) : std::optional<bool>(false);
  if (!granted) {
    // The probe was refused because a recording holds the microphone: that says nothing against it.
    return mic_status(state);
  }
  std::lock_guard lock(state.mic_m);
  state.mic = *granted ? MicAccess::granted : MicAccess::denied;
  return MicStatus{*granted, true};
}

float recording_level() { return audio::take_peak_level(); }

std::vector<AudioDeviceInfo> list_input_devices(AppState& state) {
  auto devices = state.audio ? state.audio->list_devices()
                             : std::expected<std::vector<AudioDeviceInfo>, std::string>(
                                   std::unexpect, "the audio worker is not running");
  if (!devices) {
    diag::linef("[audio] list_input_devices failed: {}", devices.error());
    return {};
  }
  return std::move(*devices);
}

std::expected<TranscribeResult, std::string> stop_recording(AppHandle& app, AppState& state) {
  auto entry = recording::stop_and_transcribe(app, state, std::nullopt);
  if (!entry) return std::unexpected(entry.error());
  return TranscribeResult{std::move(*entry)};
}

}  // namespace ipc
