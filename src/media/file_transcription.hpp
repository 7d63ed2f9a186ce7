#pragma once
// Whole-file transcription: a file the user dropped (or one of the program's own audio files) is prepared
// for the engine chosen at that moment, transcribed, and kept as a timed transcript with a copy of its audio,
// or put into the dictation history as plain text; and such a file is read back for playback.
//
// Every path handed in by the page is authorised first; the work goes on with its canonical form. File
// reading, preparation and saving run on the blocking pool; the engine request on the calling task.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "records/history.hpp"
#include "records/transcripts.hpp"

struct AppState;

namespace transcripts {

// What is uploaded to an engine for one whole file.
struct PreparedAudio {
  std::vector<std::uint8_t> bytes;
  std::string file_name;  // "audio.wav", or "audio." + the lower-case type
  std::string mime;
};

// The type told by the leading bytes (at most 16 are looked at): "wav", "m4a", "webm", "ogg", "flac",
// "mp3" or "aac"; nothing when none matches.
std::optional<std::string> sniff_audio_format(std::span<const std::uint8_t> head);

// The upload MIME type of an extension (ASCII case ignored); "application/octet-stream" when unknown.
std::string mime_for_extension(std::string_view extension);

// WAV files (by content or extension) are preprocessed and sent as WAV to either engine; the cloud gets
// other files as they are, the local engine a 16 kHz WAV decoded from them.
std::expected<PreparedAudio, std::string> prepare_audio_for_engine(const std::filesystem::path& path, bool cloud);

// The name shown for a dropped file: the last component of the path as the page sent it, "audio.bin" when
// there is none.
std::string display_filename(std::string_view path);

// The command bodies. `path` is the page's text; `peaks` the waveform the page computed earlier.
std::expected<Transcript, std::string> transcribe_file_verbose(AppState& state, std::string_view path,
                                                               std::string language,
                                                               std::optional<std::vector<float>> peaks,
                                                               std::stop_token stop = {});
std::expected<TranscribeResult, std::string> transcribe_file(AppState& state, std::string_view path,
                                                             std::stop_token stop = {});
std::expected<std::vector<std::uint8_t>, std::string> read_audio_bytes(AppState& state, std::string_view path);

}  // namespace transcripts
