#pragma once
// The one active recording (RecordingSession), the recording commands' bodies, and the stop road that turns a stopped recording into a history entry (by the page's
// stop or by the recording limit). The engine choice and require_speech live in parts.hpp.
//
// Locks: the settings read lock and the microphone-flag mutex are taken and released before the recording
// slot (AppState::recording_m); inside the slot only the settings read lock is taken. start_recording and
// release_active_recording hold the slot across their whole exchange with the audio worker.
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "audio/part.hpp"
#include "audio/writer.hpp"
#include "dictation/parts.hpp"
#include "records/history.hpp"
#include "records/status.hpp"
#include "runtime/task.hpp"

class AppHandle;
struct AppState;

// The active recording. Releasing it (dropping the last owner) aborts the limit timer and, while the part
// channel is still in it, the part task (parts::PartTask aborts when dropped); the sending end goes with it.
// The stop road moves `part_channel` out first, so that the part task it now owns keeps running.
struct RecordingSession {
  std::string id;
  std::chrono::steady_clock::time_point started;
  rt::TaskHandle limit_timer;
  std::optional<parts::PartTask> part_channel;  // cloud recordings only

  RecordingSession() = default;
  RecordingSession(const RecordingSession&) = delete;
  RecordingSession& operator=(const RecordingSession&) = delete;
  ~RecordingSession();
};

namespace state {

// Takes the session out of the slot (only the one that started at `expected_start`, when given) and sets the
// transcribing flag before the slot is unlocked. "not recording" when nothing was taken.
std::expected<std::shared_ptr<RecordingSession>, std::string> take_recording_session(
    AppState& state, std::optional<std::chrono::steady_clock::time_point> expected_start);

}  // namespace state

namespace audio {

// Empties the slot (releasing the session), has the worker cancel its capture and reports. When no session
// was held and a stop is transcribing, the worker is left alone: that recording belongs to the stop.
void release_active_recording(AppState& state, AppHandle& app);

}  // namespace audio

namespace recording {

inline constexpr std::chrono::seconds RECORDING_LIMIT{7'200};
inline constexpr std::uint16_t SILENT_PEAK = 31;
inline constexpr std::string_view kLimitTranscribing = "recording:limit_transcribing";
inline constexpr std::string_view kLimitReached = "recording:limit_reached";

// The recording limit in use: 7,200 s, or VOCARRA_TEST_RECORDING_LIMIT_MS in test builds (read once).
std::chrono::milliseconds recording_limit();
// Replaces the limit for recordings started from now on (tests).
void set_recording_limit(std::chrono::milliseconds limit);

// The stop road shared by the page's stop and the limit stop: with `expected_start`, only that session.
std::expected<HistoryEntry, std::string> stop_and_transcribe(
    AppHandle& app, AppState& state, std::optional<std::chrono::steady_clock::time_point> expected_start);

// The limit timer of one session: sleeps the limit, then starts stop_at_limit as a task of its own.
void limit_timer(AppHandle& app, std::chrono::steady_clock::time_point started, std::shared_ptr<AppState> state,
                 std::stop_token stop);
// Stops the session that started at `started` and reports through "recording:limit_transcribing" and
// "recording:limit_reached".
void stop_at_limit(AppHandle& app, std::chrono::steady_clock::time_point started, AppState& state);

// What the audio worker calls when recording `id` lost its stream (the sound server failed or nothing
// arrived for seconds): a task that ends that recording as the limit stop does, keeping, transcribing and
// saving what was captured, and tells the page why in the limit event's `error` (beside the entry).
audio::CaptureLost capture_lost_stop(AppHandle& app, AppState& state, std::string id);

// Stops the recording that is running, without transcribing it, and keeps it: its file under its final name
// and a history entry (saved) that reads "Transcription was interrupted.", so that it can be transcribed
// again later. A silent recording is deleted. Used wherever a recording must end without a stop from the
// page: sign-out, going offline, the exit path. Answers the saved entry; nothing when idle (or when a stop
// has already taken the session, whose recording then stays the stop's), silent, or not saved (logged).
std::optional<HistoryEntry> stop_and_keep_as_interrupted(AppHandle& app, AppState& state);

// The exit path: stop_and_keep_as_interrupted without a tray to update.
void finish_at_exit(AppState& state);

// A recording left running by a page that is gone (its process crashed, ran out of memory or reloaded):
// stopped and kept the way the exit path keeps one, under its final name with an entry that reads
// "Transcription was interrupted.", ready to be transcribed again. The kept entry, or nothing when no
// recording was running (a stray capture without a session is cancelled, as a cancel would) or it was
// silent. A recording that a stop is transcribing is left to that stop.
std::optional<HistoryEntry> keep_orphaned_recording(AppHandle& app, AppState& state);

// Milliseconds of `total_samples` 16 kHz samples, remainder dropped.
constexpr std::uint64_t duration_ms(std::uint64_t total_samples) { return total_samples / 16; }

}  // namespace recording

namespace ipc {

// The recording command bodies.
std::expected<void, std::string> start_recording(AppHandle& app, AppState& state);
void cancel_recording(AppHandle& app, AppState& state);
std::optional<HistoryEntry> keep_interrupted_recording(AppHandle& app, AppState& state);
RecorderStatus recorder_status(AppState& state);
MicStatus mic_status(AppState& state);
MicStatus check_mic(AppState& state);
float recording_level();
std::vector<AudioDeviceInfo> list_input_devices(AppState& state);
std::expected<TranscribeResult, std::string> stop_recording(AppHandle& app, AppState& state);

}  // namespace ipc
