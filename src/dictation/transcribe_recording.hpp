#pragma once
// From a stopped recording (or a saved one) to text: the transcription step of the stop road, and the
// re-transcription of a history entry's saved recording.
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "audio/writer.hpp"
#include "store/history.hpp"
#include "dictation/parts.hpp"
#include "records/history.hpp"

struct AppState;

inline constexpr std::string_view kEntryNotFound = "entry not found";
inline constexpr std::string_view kNoSavedAudio = "no saved audio for this entry";
inline constexpr std::string_view kEntryVanished = "entry vanished mid-retranscribe";

// The text of the recording that has just ended, or an error text, with require_speech applied:
// - `part_channel` present (started in cloud mode): the audible tail goes as one more part (WAV up to 30 s,
//   FLAC beyond), the sender is dropped and the part task's result is awaited;
// - nothing cut: the whole tail as one "audio.wav" to the engine chosen now;
// - cut at least once (a long local recording): the saved file at `outcome.path` is cut again into parts
//   with the engine chosen now.
// Uses outcome.path, outcome.tail and outcome.parts_cut; the waveform may have been taken out already.
std::expected<std::string, std::string> transcribe_stopped_recording(RecordingOutcome outcome,
                                                                     std::optional<parts::PartTask> part_channel,
                                                                     std::shared_ptr<AppState> state,
                                                                     std::stop_token stop = {},
                                                                     parts::Uploader upload = {});

// When the recording file was cut short by a write error and the text came from that file (a local
// recording cut into parts), the note to keep in the entry's `error` beside its text:
// "The recording could not be saved completely ({write error}); the text may be incomplete."
// Nothing otherwise.
std::optional<std::string> incomplete_recording_note(const RecordingOutcome& outcome, bool started_in_cloud);

// The stop road's last step: applies the transcription result to the entry (a text replaces the text and
// clears the error; an error is kept when the entry has no text), then, for a text, keeps `note` (when
// present) as the entry's error beside it. Does not save. The updated entry, or nothing when it is gone.
std::optional<HistoryEntry> store_transcription(HistoryStore& store, std::string_view id,
                                                const history::Outcome& outcome,
                                                const std::optional<std::string>& note);

// The body of "retranscribe_entry": cuts the entry's saved recording into parts (however short), with
// the engine chosen now, updates the entry and saves the history. Errors: "entry not found", "no saved
// audio for this entry", the transcription's error (recorded in the entry only when it has no text),
// "save transcription failed: {}", "entry vanished mid-retranscribe". Only a recording inside the
// recordings folder is read; any other stored path fails like a missing file.
std::expected<TranscribeResult, std::string> retranscribe_entry(std::shared_ptr<AppState> state,
                                                                std::string_view id, std::stop_token stop = {},
                                                                parts::Uploader upload = {});
