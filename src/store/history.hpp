#pragma once
// The dictation history: every finished dictation as a HistoryEntry, newest first, kept in memory and in
// history.json (one compact JSON array, always written through the vault), beside the recordings folder
// "audio" that holds one audio file per dictation.
//
// Locks: the save lock, then the entries mutex. The entries mutex is held only for copies and single
// changes (and for each file move of a relocation), never across the encoding, encryption or disk write of a
// save, so readers are not held up by a save.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/history.hpp"
#include "store/vault.hpp"

namespace history {

// What a transcription produced: the text, or the error text.
using Outcome = std::expected<std::string, std::string>;

struct RelocateCounts {
  std::uint32_t moved = 0;
  std::uint32_t failed = 0;
  friend bool operator==(const RelocateCounts&, const RelocateCounts&) = default;
};

}  // namespace history

class HistoryStore {
 public:
  // Loads the store (never fails). A history.json that exists but cannot be read (its metadata, the vault,
  // the text or the JSON) leaves the list empty and blocks every save for the run, so the file survives for a
  // later start. Leftover "*writing.flac" / "*writing.wav" recordings are deleted. The store reads and
  // writes through `store_vault`: by default the process-wide vault, so build it after vault::start_up.
  HistoryStore(std::filesystem::path history_file, std::filesystem::path recordings_dir,
               vault::Vault store_vault = vault::current());
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  const std::filesystem::path& history_file() const { return file_; }
  const std::filesystem::path& recordings_dir() const { return recordings_; }
  bool save_allowed() const { return save_allowed_; }

  // Writes the whole list to history.json; failures are logged ("[history] save failed: {}").
  void save();

  HistoryEntry insert_front(HistoryEntry entry);
  std::optional<HistoryEntry> get_entry(std::string_view id) const;
  std::optional<std::string> audio_path_of(std::string_view id) const;
  // Applies an outcome: a text replaces the text and clears the error; an error is kept only when the entry
  // has no text (an earlier transcription survives a failed retry). Does not save.
  std::optional<HistoryEntry> update_entry(std::string_view id, const history::Outcome& outcome);
  // Keeps `note` as the error of an entry that has a text (a text that may be incomplete). Does not save.
  std::optional<HistoryEntry> annotate_entry(std::string_view id, std::string note);
  // Removes the first entry with the id, deletes its recording (only a file inside the recordings folder),
  // saves. False when no entry has the id (nothing saved).
  bool remove(std::string_view id);
  // Removes every entry, deletes their recordings (only files inside the recordings folder), saves.
  void clear();
  // Moves the recordings that lie under `folder` into the recordings folder and updates their entries.
  history::RelocateCounts relocate_audio(const std::filesystem::path& folder);
  // A copy of the whole list, newest first.
  std::vector<HistoryEntry> entries() const;

  // The canonical path of `audio_path` when it names an existing regular file inside the recordings folder
  // (links resolved); nothing otherwise. Only such files are deleted, decoded or replaced on an entry's
  // behalf: the stored path is data, not a licence to touch any file.
  std::optional<std::filesystem::path> owned_recording(const std::string& audio_path) const;

 private:
  void delete_recording(const std::string& audio_path) const;

  std::filesystem::path file_;
  std::filesystem::path recordings_;
  vault::Vault vault_;
  bool save_allowed_ = true;
  mutable std::mutex entries_mutex_;
  std::vector<HistoryEntry> entries_;
  std::mutex save_mutex_;
};

// The store operations under their module names.
std::unique_ptr<HistoryStore> history_load(const std::filesystem::path& history_file,
                                           const std::filesystem::path& recordings_dir);
inline void history_save(HistoryStore& store) { store.save(); }
inline HistoryEntry history_insert_front(HistoryStore& store, HistoryEntry entry) {
  return store.insert_front(std::move(entry));
}
inline bool history_delete(HistoryStore& store, std::string_view id) { return store.remove(id); }
inline void history_clear(HistoryStore& store) { store.clear(); }
inline history::RelocateCounts history_relocate_audio(HistoryStore& store, const std::filesystem::path& folder) {
  return store.relocate_audio(folder);
}

namespace history {

inline constexpr std::string_view kInterrupted = "Transcription was interrupted.";

// A new entry (new id, created now, no audio, waveform or error); does not touch the store.
HistoryEntry new_entry(std::string text, std::uint64_t duration_ms);

// Builds the entry of a saved recording (text, or empty text and the error) and puts it at the top.
HistoryEntry add_entry(HistoryStore& store, std::string id, const std::filesystem::path& recording,
                       std::uint64_t duration_ms, std::optional<std::vector<float>> waveform,
                       const Outcome& outcome);

inline std::optional<HistoryEntry> get_entry(const HistoryStore& store, std::string_view id) {
  return store.get_entry(id);
}
inline std::optional<std::string> audio_path_of(const HistoryStore& store, std::string_view id) {
  return store.audio_path_of(id);
}
inline std::optional<HistoryEntry> update_entry(HistoryStore& store, std::string_view id, const Outcome& outcome) {
  return store.update_entry(id, outcome);
}

// The file system part of the disk-usage report: history.json's size, the recordings (".flac" / ".wav",
// not the ones still being written) and the free space of the data folder's volume. Never fails.
HistoryDiskUsage disk_usage(const std::filesystem::path& data_dir, const std::filesystem::path& recordings_dir);

// --- command bodies ---

std::vector<HistoryEntry> get_history(const HistoryStore& store);
bool delete_entry(HistoryStore& store, std::string_view id);
void clear_history(HistoryStore& store);
std::optional<std::string> get_entry_audio_path(const HistoryStore& store, std::string_view id);
// `data_dir` is the folder that holds history.json.
HistoryDiskUsage get_history_disk_usage(const HistoryStore& store, const std::filesystem::path& data_dir);

// Shows a file selected in the file manager (ipc::reveal_audio_file).
using RevealFn = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;
// "This dictation no longer exists." / "This dictation has no saved audio." / "The audio file is missing. It
// may have been moved or deleted." / the reveal's own failure.
std::expected<void, std::string> share_entry_audio(const HistoryStore& store, std::string_view id,
                                                   const RevealFn& reveal);

// The body of the recordings-migration thread: decrypts recordings an older version stored as containers
// (when the vault holds a cipher), then relocates recordings from `data_dir`/"audio". Never throws.
void start_up_recordings_migration(HistoryStore& store, const std::filesystem::path& data_dir,
                                   const vault::Vault& store_vault = vault::current());

}  // namespace history
