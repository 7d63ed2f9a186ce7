#pragma once
// The transcripts store: one vault container per transcript in {data}/transcripts/{id}.json, and plain copies
// of the source audio in {data}/uploaded_audio/{id}.{ext}. Nothing is cached: every operation works on files.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/transcripts.hpp"

namespace transcripts {

// Held around a whole deletion and around the start-up leftover pass.
extern std::mutex TRANSCRIPTS_LOCK;

// Files read whole into memory (source audio to transcribe, copy or play back) are refused above this size
// with "read {path}: the file is larger than 1 GB", so an oversized file fails clearly instead of
// exhausting memory.
inline constexpr std::uint64_t MAX_WHOLE_FILE_BYTES = std::uint64_t{1} << 30;

// Waveforms handed in by the page are kept to at most this many peaks (longer ones are reduced by taking
// the largest value of each stretch), each a finite number in 0..1.
inline constexpr std::size_t MAX_WAVEFORM_PEAKS = 4096;
std::vector<float> sanitize_peaks(std::vector<float> peaks);

// The whole file through the process-wide vault (containers decrypted), after the size guard above.
std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const std::filesystem::path& path);

// {data}/transcripts/{id}.json; only the exact lower-case hyphenated UUID form is accepted
// ("Invalid transcript id" otherwise).
std::expected<std::filesystem::path, std::string> transcript_path(const std::filesystem::path& data_dir,
                                                                  std::string_view id);

// Reads one record through the vault ("parse {path}: {error}" when it is not a Transcript).
std::expected<Transcript, std::string> read_transcript(const std::filesystem::path& record_path);

// A transcript with a fresh id, created now; audio_path, waveform and source_url unset.
Transcript new_transcript(std::string filename, std::string language, std::uint64_t duration_ms,
                          std::string engine, std::vector<Segment> segments);

TranscriptMeta to_meta(const Transcript& t);

// The list item of one record file; nothing when it cannot be read or parsed.
std::optional<TranscriptMeta> read_meta(const std::filesystem::path& record_path);

// Copies the source byte for byte to {data}/uploaded_audio/{id}.{ext} ({ext}: the source's extension in ASCII
// lower case, "bin" when it has none that is text) and answers the copy's path. move_source_audio deletes
// the source afterwards (a failure to delete it is ignored).
std::expected<std::filesystem::path, std::string> copy_source_audio(const std::filesystem::path& data_dir,
                                                                    std::string_view id,
                                                                    const std::filesystem::path& source);
std::expected<std::filesystem::path, std::string> move_source_audio(const std::filesystem::path& data_dir,
                                                                    std::string_view id,
                                                                    const std::filesystem::path& source);

// Copies the source (a failed copy is logged and the transcript kept without audio_path), then saves the
// record. Only a failed save is an error.
std::expected<Transcript, std::string> store_upload(const std::filesystem::path& data_dir, Transcript t,
                                                    const std::filesystem::path& source);

// The page's commands: records newest first (unreadable ones left out; none without a folder), one record,
// a deletion under TRANSCRIPTS_LOCK, and the sizes of both folders with the data volume's free space.
std::vector<TranscriptMeta> list_transcripts(const std::filesystem::path& data_dir);
std::expected<Transcript, std::string> get_transcript(const std::filesystem::path& data_dir, std::string_view id);
std::expected<void, std::string> delete_transcript(const std::filesystem::path& data_dir, std::string_view id);
TranscriptsDiskUsage get_transcripts_disk_usage(const std::filesystem::path& data_dir);

// Creates the folder when missing and replaces the record of the transcript's id (encrypted).
std::expected<void, std::string> save_transcript(const std::filesystem::path& data_dir, const Transcript& t);

// Deletes the record of `id` and, when it names one inside {data}/uploaded_audio, its audio copy.
std::expected<void, std::string> delete_transcript_files(const std::filesystem::path& data_dir, std::string_view id);

// Start-up pass over one record file: a record marked "from_dictation" is deleted, one with a non-empty
// "speakers" array is saved again without it. Files that cannot be read or parsed are passed over.
std::expected<void, std::string> drop_leftover_speaker_data(const std::filesystem::path& data_dir,
                                                            const std::filesystem::path& record_path);

}  // namespace transcripts
