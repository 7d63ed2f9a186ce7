/*
 * Turns captured audio into text and writes a re-transcription back to the history. A stopped
 * recording takes one of three routes: the part task it was started with, a single upload of the
 * samples in memory, or a new cut of the saved file. A saved entry can only take the file route.
 * Transcription failures travel as values beside the text, so a failed result still reaches the
 * history update before the caller sees it.
 */
#include "dictation/transcribe_recording.hpp"

#include <exception>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include "audio/files.hpp"
#include "audio/transcode.hpp"
#include "platform/format.hpp"
#include "app/state.hpp"
#include "app/state_settings.hpp"
#include "store/vault.hpp"
#include "engines/whisper.hpp"

namespace {

using Text = std::expected<std::string, std::string>;

// A short recording that nothing cut: one "audio.wav" upload to the engine chosen now.
Text transcribe_whole(std::vector<std::int16_t> tail, const std::shared_ptr<AppState>& state, std::stop_token stop,
                      const parts::Uploader& upload) {
  auto wav = audio::encode_wav_i16(tail, audio_transcode::TARGET_RATE);
  if (!wav) return std::unexpected(wav.error());

  bool cloud = false;
  std::string key;
  std::string language;
  std::optional<std::string> prompt;
  {
    // The settings are copied under the shared lock, which ends with this block, so a long upload
    // never holds up a settings change.
    std::shared_lock lock(state->settings_m);
    cloud = state::uses_cloud(state->settings);
    if (cloud) key = state->settings.cloud_api_key.value_or(std::string());
    language = state->settings.language;
    prompt = state->settings.prompt;
  }

  EncodedPart upload_form{audio::preprocess_wav(std::move(*wav)), "audio.wav", "audio/wav"};
  // A supplied uploader replaces the engine clients below, yet still receives the engine picked
  // from the same settings copy.
  if (upload) {
    parts::PartEngine engine = cloud ? parts::PartEngine::for_cloud(CloudEngine{key, language, prompt})
                                     : parts::PartEngine::for_local(state);
    return upload(engine, std::move(upload_form), stop);
  }
  if (cloud) {
    return whisper::transcribe_groq(std::move(key), std::move(upload_form.bytes), std::move(upload_form.file_name),
                                    std::move(upload_form.mime), std::move(language), std::move(prompt), stop);
  }
  return whisper::transcribe_local(*state, std::move(upload_form.bytes), std::move(upload_form.file_name),
                                   std::move(upload_form.mime), std::move(language), std::move(prompt), stop);
}

// Call this only inside a catch block: the bare throw rethrows the exception being handled, and
// with none active it ends the process.
std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

std::expected<std::string, std::string> transcribe_stopped_recording(RecordingOutcome outcome,
                                                                     std::optional<parts::PartTask> part_channel,
                                                                     std::shared_ptr<AppState> state,
                                                                     std::stop_token stop, parts::Uploader upload) {
  // Checked before parts_cut, because a cloud recording that was never cut still has its result in
  // the part task.
  if (part_channel) {
    // Every part of a cloud recording, the tail included, goes with the engine chosen at its start.
    if (parts::keep_audible(std::span<const std::int16_t>(outcome.tail))) {
      // The length is read before the tail is moved into the part, since a moved-from vector no
      // longer tells it.
      const bool as_wav = outcome.tail.size() <= parts::WAV_TAIL_LIMIT;
      // A part task that already ended at a failed part has dropped its receiver: the tail goes nowhere.
      (void)part_channel->sender().send(AudioPart{std::move(outcome.tail), as_wav}, stop);
    }
    return require_speech(part_channel->finish(stop));
  }
  // With no cut the tail is the whole recording; after a cut only the file still holds everything.
  if (outcome.parts_cut == 0) return require_speech(transcribe_whole(std::move(outcome.tail), state, stop, upload));
  return require_speech(parts::transcribe_file_in_parts(state, outcome.path, stop, std::move(upload)));
}

// For example, a write error in a local recording with 3 cuts gives the note, while the same error
// with 0 cuts gives nothing.
std::optional<std::string> incomplete_recording_note(const RecordingOutcome& outcome, bool started_in_cloud) {
  // A cloud recording's parts and a short recording's tail come from memory, so their text is whole even
  // when the file is not; only a long local recording is transcribed again from the file.
  if (!outcome.write_error || started_in_cloud || outcome.parts_cut == 0) return std::nullopt;
  return fmtx::format("The recording could not be saved completely ({}); the text may be incomplete.",
                      *outcome.write_error);
}

std::optional<HistoryEntry> store_transcription(HistoryStore& store, std::string_view id,
                                                const history::Outcome& outcome,
                                                const std::optional<std::string>& note) {
  auto updated = history::update_entry(store, id, outcome);
  // The note has to follow the update, because storing a text clears the entry's error. A failed
  // outcome returns here, so the note never replaces its message.
  if (!updated || !outcome || !note) return updated;
  return store.annotate_entry(id, *note);
}

std::expected<TranscribeResult, std::string> retranscribe_entry(std::shared_ptr<AppState> state,
                                                                std::string_view id, std::stop_token stop,
                                                                parts::Uploader upload) {
  if (!state || !state->history) return std::unexpected(std::string(kEntryNotFound));
  HistoryStore& store = *state->history;
  auto entry = history::get_entry(store, id);
  if (!entry) return std::unexpected(std::string(kEntryNotFound));
  if (!entry->audio_path) return std::unexpected(std::string(kNoSavedAudio));

  Text result;
  if (auto owned = store.owned_recording(*entry->audio_path)) {
    result = require_speech(parts::transcribe_file_in_parts(state, *owned, stop, std::move(upload)));
  } else {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and is refused.
    // Other lookup errors do not give not_found either and end in the same refusal, which leaves
    // the entry unchanged.
    if (std::filesystem::symlink_status(*entry->audio_path, ec).type() == std::filesystem::file_type::not_found) {
      // A recording deleted from disk: the opener's own text ("open: ...") without reading anything.
      auto opened = vault::open_media_source(*entry->audio_path);
      result = std::unexpected(opened ? std::string("open: the recording file is missing") : opened.error());
    } else {
      // The stored path names something outside the recordings folder: it is never read.
      return std::unexpected(std::string("The saved audio of this entry is not a recording of this program."));
    }
  }

  std::optional<HistoryEntry> updated;
  try {
    // Runs for a failed result too, so that its error can be recorded. The store and the result
    // are captured by reference and must outlive the task; the save is skipped when the entry is
    // gone.
    updated = rt::run_blocking([&store, key = std::string(id), &result] {
      auto u = history::update_entry(store, key, result);
      if (u) history_save(store);
      return u;
    });
  } catch (...) {
    return std::unexpected(fmtx::format("save transcription failed: {}", describe_current_exception()));
  }
  // An entry deleted during the transcription is reported first, even when the transcription
  // failed as well.
  if (!updated) return std::unexpected(std::string(kEntryVanished));
  if (!result) return std::unexpected(result.error());
  return TranscribeResult{std::move(*updated)};
}
