#pragma once
// The transcripts store: one vault container per transcript in {data}/transcripts/{id}.json, and plain copies
// of the source audio in {data}/uploaded_audio/{id}.{ext}. Nothing is cached: every operation works on files.
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "records/transcripts.hpp"

namespace transcripts {

// Held around a whole deletion and around the start-up leftover pass.
extern std::mutex TRANSCRIPTS_LOCK;

// {data}/transcripts/{id}.json; only the exact lower-case hyphenated UUID form is accepted
// ("Invalid transcript id" otherwise).
std::expected<std::filesystem::path, std::string> transcript_path(const std::filesystem::path& data_dir,
                                                                  std::string_view id);

// Reads one record through the vault ("parse {path}: {error}" when it is not a Transcript).
std::expected<Transcript, std::string> read_transcript(const std::filesystem::path& record_path);

// Creates the folder when missing and replaces the record of the transcript's id (encrypted).
std::expected<void, std::string> save_transcript(const std::filesystem::path& data_dir, const Transcript& t);

// Deletes the record of `id` and, when it names one inside {data}/uploaded_audio, its audio copy.
std::expected<void, std::string> delete_transcript_files(const std::filesystem::path& data_dir, std::string_view id);

// Start-up pass over one record file: a record marked "from_dictation" is deleted, one with a non-empty
// "speakers" array is saved again without it. Files that cannot be read or parsed are passed over.
std::expected<void, std::string> drop_leftover_speaker_data(const std::filesystem::path& data_dir,
                                                            const std::filesystem::path& record_path);

}  // namespace transcripts
