#pragma once
// The dictation history: every finished dictation as a HistoryEntry, newest first, kept in memory and in
// history.json (one compact JSON array, always written through the vault), beside the recordings folder
// "audio" that holds one audio file per dictation.
//
// Locks: the save lock, then the entries mutex. The entries mutex is held only for single changes, copies
// (and each file move of a relocation) and for the writing of one slice of a save's list at a time, never
// across the encryption or disk write, so readers and the stop road are not held up by a save.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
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
  // The same, with the reading of history.json on a thread of its own: the constructor returns at once and
  // every operation waits until the list is in (start-up shows the window meanwhile). Once the list is in,
  // that thread goes on to encode the entries' texts, so that the first save copies them too.
  struct LoadInBackground {};
  HistoryStore(std::filesystem::path history_file, std::filesystem::path recordings_dir, LoadInBackground,
               vault::Vault store_vault = vault::current());
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  const std::filesystem::path& history_file() const { return file_; }
  const std::filesystem::path& recordings_dir() const { return recordings_; }
  bool save_allowed() const {
    wait_loaded();
    return save_allowed_;
  }
  // Returns once history.json has been read (at once for a store loaded by its constructor).
  void wait_loaded() const;

  ~HistoryStore();

  // Writes the whole list to history.json and answers a failure; nothing else is told about it.
  std::expected<void, std::string> save_checked();
  // Writes the whole list to history.json; a failure is logged ("[history] save failed: {}") and passed to
  // the save-failure listener, so that the page learns that the change is not kept on disk.
  void save();
  // Starts save() on the blocking pool and returns at once. A save that is queued but has not yet copied
  // the list writes this change too, so a burst of changes costs one or two saves, not one each.
  void save_soon();
  // Waits until every save started by save_soon has finished.
  void wait_for_saves();
  // Called with the error text of every failed save() (from the thread that saved).
  using SaveFailureListener = std::function<void(const std::string&)>;
  void set_save_failure_listener(SaveFailureListener listener);

  HistoryEntry insert_front(HistoryEntry entry);
  // Puts the entry at the top and starts its save without waiting for it (save_soon).
  HistoryEntry insert_front_saving_soon(HistoryEntry entry);
  std::optional<HistoryEntry> get_entry(std::string_view id) const;
  std::optional<std::string> audio_path_of(std::string_view id) const;
  // Applies an outcome: a text replaces the text and clears the error; an error is kept only when the entry
  // has no text (an earlier transcription survives a failed retry). Does not save.
  std::optional<HistoryEntry> update_entry(std::string_view id, const history::Outcome& outcome);
  // Keeps `note` as the error of an entry that has a text (a text that may be incomplete). Does not save.
  std::optional<HistoryEntry> annotate_entry(std::string_view id, std::string note);
  // Removes the first entry with the id, saves, then deletes its recording (only a file inside the recordings
  // folder). False when no entry has the id (nothing saved). When the save fails the entry is put back in
  // its place, its recording is kept and the save's error is answered: the list stays what the file holds.
  std::expected<bool, std::string> remove(std::string_view id);
  // Removes every entry, saves, then deletes their recordings (only files inside the recordings folder).
  // When the save fails the entries are put back (behind any added meanwhile) and the error is answered.
  std::expected<void, std::string> clear();
  // Moves the recordings that lie under `folder` into the recordings folder and updates their entries.
  history::RelocateCounts relocate_audio(const std::filesystem::path& folder);
  // A copy of the whole list, newest first.
  std::vector<HistoryEntry> entries() const;
  // `limit` entries of the list from `offset` on, and the length of the list they are cut from. A read at
  // offset 0 copies the list and keeps the copy; later reads are cut from that copy until all of it has
  // been handed out (which lets it go), so that the pages of one reader together hold the list as it was at
  // one moment, in whatever order they are asked for. A reader applies its own changes made meanwhile.
  // clear() lets the copy go.
  HistoryPage page(std::uint64_t offset, std::uint32_t limit);

  // The recordings part of the disk-usage report, kept up to date from what the store changes: the folder
  // is listed once (the first call, or prime_audio_usage), afterwards only the files an insert, delete,
  // clear or relocation touched are looked at again.
  struct AudioUsage {
    std::uint64_t bytes = 0;
    std::uint32_t count = 0;
  };
  AudioUsage audio_usage();
  // Lists the recordings folder now and starts over from that listing.
  void prime_audio_usage();

  // The canonical path of `audio_path` when it names an existing regular file inside the recordings folder
  // (links resolved); nothing otherwise. Only such files are deleted, decoded or replaced on an entry's
  // behalf: the stored path is data, not a licence to touch any file.
  std::optional<std::filesystem::path> owned_recording(const std::string& audio_path) const;

 private:
  void load();
  // Encodes the text of every entry that has none, a slice at a time; gives up when asked to stop.
  void keep_texts(const std::stop_token& stop);
  void encode_list(std::string& text);
  std::unique_lock<std::mutex> lock_entries() const;
  void delete_recording(const std::string& audio_path);
  // Looks at one file of the recordings folder again after a change (added, replaced or gone).
  void note_recording_changed(const std::filesystem::path& path);
  void notify_save_failed(const std::string& error);

  std::filesystem::path file_;
  std::filesystem::path recordings_;
  vault::Vault vault_;
  bool save_allowed_ = true;
  mutable std::mutex load_mutex_;
  mutable std::condition_variable load_cv_;
  bool loaded_ = false;
  bool keeping_texts_ = false;  // under load_mutex_: the background reader still encodes texts
  std::atomic<bool> closing_{false};
  mutable std::mutex entries_mutex_;
  // An entry beside its JSON text as the writer gives it, so that a save copies the text of every entry that
  // has not changed instead of encoding it again. Every change of an entry clears its text; the next save
  // encodes it again (an entry read from history.json starts without one as well).
  struct Kept {
    HistoryEntry entry;
    std::string text;
  };
  static Kept keep(HistoryEntry entry);
  std::vector<Kept> entries_;
  std::uint64_t generation_ = 0;  // grows with every insert, removal and change of an entry
  std::mutex save_mutex_;
  // Size of the last encoded list, so that the next encoding reserves its buffer once.
  std::size_t last_text_size_ = 0;

  std::mutex soon_mutex_;
  std::condition_variable soon_cv_;
  bool soon_queued_ = false;   // a save_soon job waits and has not yet taken the list
  std::uint32_t soon_running_ = 0;  // save_soon jobs queued or running

  std::mutex listener_mutex_;
  SaveFailureListener on_save_failed_;

  // The copy that page() cuts its pages from (taken before the entries mutex, never inside it).
  std::mutex pages_mutex_;
  std::shared_ptr<const std::vector<HistoryEntry>> pages_copy_;
  std::size_t pages_served_ = 0;  // entries of the copy handed out so far

  // The recordings folder's files as counted for the disk usage (name -> size).
  std::mutex usage_scan_mutex_;  // one listing at a time
  std::mutex usage_mutex_;
  bool usage_known_ = false;
  bool usage_scanning_ = false;
  std::unordered_map<std::string, std::uint64_t> usage_files_;
  std::uint64_t usage_bytes_ = 0;
  std::vector<std::filesystem::path> usage_touched_;  // changes seen while a listing ran
};

// The store operations under their module names.
std::unique_ptr<HistoryStore> history_load(const std::filesystem::path& history_file,
                                           const std::filesystem::path& recordings_dir);
// history_load with the reading done in the background (HistoryStore::LoadInBackground).
std::unique_ptr<HistoryStore> history_load_in_background(const std::filesystem::path& history_file,
                                                         const std::filesystem::path& recordings_dir);
inline void history_save(HistoryStore& store) { store.save(); }
inline HistoryEntry history_insert_front(HistoryStore& store, HistoryEntry entry) {
  return store.insert_front(std::move(entry));
}
inline std::expected<bool, std::string> history_delete(HistoryStore& store, std::string_view id) {
  return store.remove(id);
}
inline std::expected<void, std::string> history_clear(HistoryStore& store) { return store.clear(); }
inline history::RelocateCounts history_relocate_audio(HistoryStore& store, const std::filesystem::path& folder) {
  return store.relocate_audio(folder);
}

namespace history {

inline constexpr std::string_view kInterrupted = "Transcription was interrupted.";
// The event that tells the page a change it was shown is not kept on disk (payload: the error text).
inline constexpr std::string_view kSaveFailedEvent = "history:save_failed";

// A new entry (new id, created now, no audio, waveform or error); does not touch the store.
HistoryEntry new_entry(std::string text, std::uint64_t duration_ms);

// Builds the entry of a saved recording (text, or empty text and the error).
HistoryEntry recording_entry(std::string id, const std::filesystem::path& recording, std::uint64_t duration_ms,
                             std::optional<std::vector<float>> waveform, const Outcome& outcome);
// recording_entry, put at the top and saved.
HistoryEntry add_entry(HistoryStore& store, std::string id, const std::filesystem::path& recording,
                       std::uint64_t duration_ms, std::optional<std::vector<float>> waveform,
                       const Outcome& outcome);

inline HistoryPage get_history_page(HistoryStore& store, std::uint64_t offset, std::uint32_t limit) {
  return store.page(offset, limit);
}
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
// The save's error when the change could not be kept (the list is then as before).
std::expected<bool, std::string> delete_entry(HistoryStore& store, std::string_view id);
std::expected<void, std::string> clear_history(HistoryStore& store);
std::optional<std::string> get_entry_audio_path(const HistoryStore& store, std::string_view id);
// `data_dir` is the folder that holds history.json. The recordings come from the store's running count.
HistoryDiskUsage get_history_disk_usage(HistoryStore& store, const std::filesystem::path& data_dir);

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
