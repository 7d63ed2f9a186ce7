#include "store/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <limits>
#include <system_error>

#include "platform/disk.hpp"
#include "platform/format.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "records/records.hpp"
#include "store/storage.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoLongerExists = "This dictation no longer exists.";
constexpr std::string_view kNoSavedAudio = "This dictation has no saved audio.";
constexpr std::string_view kAudioMissing = "The audio file is missing. It may have been moved or deleted.";

std::string errno_text(int err) { return std::system_category().message(err); }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_writing_leftover(std::string_view name) {
  return ends_with(name, "writing.flac") || ends_with(name, "writing.wav");
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Moves `from` to `to`: a rename, or a copy and delete across file systems.
// Moves a recording without ever replacing a file that already has the destination's name.
std::expected<void, std::string> move_file(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err == EEXIST) return std::unexpected(std::string("a recording of that name is already there"));
  if (err != EXDEV) return std::unexpected(errno_text(err));
  // Another file system: a copy that refuses an existing destination, then the source goes.
  std::error_code ec;
  if (!fs::copy_file(from, to, fs::copy_options::none, ec)) {
    if (ec == std::errc::file_exists) return std::unexpected(std::string("a recording of that name is already there"));
    std::string why = ec ? ec.message() : std::string("copy failed");
    fs::remove(to, ec);  // our own partial copy
    return std::unexpected(std::move(why));
  }
  fs::remove(from, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace

// --- loading ---

HistoryStore::HistoryStore(fs::path history_file, fs::path recordings_dir, vault::Vault store_vault)
    : file_(std::move(history_file)), recordings_(std::move(recordings_dir)), vault_(std::move(store_vault)) {
  auto block = [&](const std::string& why) {
    diag::linef("[history] not saving until history can be read: {}", why);
    save_allowed_ = false;
  };

  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) {
    // Only a file that is not there means "no history yet"; any other failure to look at it keeps it safe.
    if (errno != ENOENT && errno != ENOTDIR) block(fmtx::format("read {}: {}", file_, errno_text(errno)));
  } else if (auto text = vault_.read_text(file_); !text) {
    block(text.error());
  } else if (auto list = records::read_text<std::vector<HistoryEntry>>(*text); !list) {
    // A file that does not parse is kept as well: the next save would otherwise destroy it.
    block(list.error());
  } else {
    entries_ = std::move(*list);
  }

  std::error_code ec;
  fs::create_directories(recordings_, ec);
  if (auto listing = storage::read_dir_entries(recordings_)) {
    for (const auto& e : *listing) {
      if (e.kind != storage::EntryKind::directory && is_writing_leftover(e.name())) ::unlink(e.path.c_str());
    }
  }
}

std::unique_ptr<HistoryStore> history_load(const fs::path& history_file, const fs::path& recordings_dir) {
  return std::make_unique<HistoryStore>(history_file, recordings_dir);
}

// --- saving ---

void HistoryStore::save() {
  if (!save_allowed_) return;
  std::lock_guard save_lock(save_mutex_);
  try {
    std::vector<HistoryEntry> copy = entries();
    std::error_code ec;
    if (file_.has_parent_path()) fs::create_directories(file_.parent_path(), ec);
    std::string json = records::write(copy);
    copy = {};
    vault::Bytes bytes;
    bytes.reserve(json.size() + vault::kTagSize);
    bytes.assign(json.begin(), json.end());
    json = {};
    if (auto written = vault_.write_file(file_, std::move(bytes)); !written) {
      diag::linef("[history] save failed: {}", written.error());
    }
  } catch (const std::exception& e) {
    diag::linef("[history] save failed: {}", e.what());
  }
}

// --- list operations ---

HistoryEntry HistoryStore::insert_front(HistoryEntry entry) {
  {
    std::lock_guard lock(entries_mutex_);
    entries_.insert(entries_.begin(), entry);
  }
  save();
  return entry;
}

std::optional<HistoryEntry> HistoryStore::get_entry(std::string_view id) const {
  std::lock_guard lock(entries_mutex_);
  for (const auto& e : entries_) {
    if (e.id == id) return e;
  }
  return std::nullopt;
}

std::optional<std::string> HistoryStore::audio_path_of(std::string_view id) const {
  std::lock_guard lock(entries_mutex_);
  for (const auto& e : entries_) {
    if (e.id == id) return e.audio_path;
  }
  return std::nullopt;
}

std::optional<HistoryEntry> HistoryStore::update_entry(std::string_view id, const history::Outcome& outcome) {
  std::lock_guard lock(entries_mutex_);
  for (auto& e : entries_) {
    if (e.id != id) continue;
    if (outcome) {
      e.text = *outcome;
      e.error.reset();
    } else if (e.text.empty()) {
      e.error = outcome.error();
    }
    return e;
  }
  return std::nullopt;
}

std::optional<HistoryEntry> HistoryStore::annotate_entry(std::string_view id, std::string note) {
  std::lock_guard lock(entries_mutex_);
  for (auto& e : entries_) {
    if (e.id != id) continue;
    if (!e.text.empty()) e.error = std::move(note);
    return e;
  }
  return std::nullopt;
}

std::optional<fs::path> HistoryStore::owned_recording(const std::string& audio_path) const {
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(audio_path), ec);
  if (ec) return std::nullopt;
  fs::path folder = fs::canonical(recordings_, ec);
  if (ec) return std::nullopt;
  if (!storage::path_is_inside(canonical, folder)) return std::nullopt;
  if (!fs::is_regular_file(canonical, ec)) return std::nullopt;
  return canonical;
}

void HistoryStore::delete_recording(const std::string& audio_path) const {
  if (auto owned = owned_recording(audio_path)) {
    ::unlink(owned->c_str());  // a failure is passed over: the entry goes all the same
  } else {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(fs::path(audio_path), ec))) {
      diag::linef("[history] kept {}: it is not in the recordings folder", fs::path(audio_path));
    }
  }
}

bool HistoryStore::remove(std::string_view id) {
  std::optional<std::string> audio;
  {
    std::lock_guard lock(entries_mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const HistoryEntry& e) { return e.id == id; });
    if (it == entries_.end()) return false;
    audio = std::move(it->audio_path);
    entries_.erase(it);
  }
  if (audio) delete_recording(*audio);
  save();
  return true;
}

void HistoryStore::clear() {
  std::vector<std::string> audio;
  {
    std::lock_guard lock(entries_mutex_);
    for (auto& e : entries_) {
      if (e.audio_path) audio.push_back(std::move(*e.audio_path));
    }
    entries_.clear();
  }
  for (const auto& a : audio) delete_recording(a);
  save();
}

std::vector<HistoryEntry> HistoryStore::entries() const {
  std::lock_guard lock(entries_mutex_);
  return entries_;
}

history::RelocateCounts HistoryStore::relocate_audio(const fs::path& folder) {
  history::RelocateCounts counts;
  // Same folder, compared component by component (a trailing separator makes no difference).
  if ((folder / "x").lexically_normal() == (recordings_ / "x").lexically_normal()) return counts;

  std::vector<std::string> ids;
  {
    std::lock_guard lock(entries_mutex_);
    for (const auto& e : entries_) {
      if (e.audio_path && storage::path_is_inside(fs::path(*e.audio_path), folder)) ids.push_back(e.id);
    }
  }

  for (const std::string& id : ids) {
    {
      std::lock_guard lock(entries_mutex_);
      auto it = std::find_if(entries_.begin(), entries_.end(), [&](const HistoryEntry& e) { return e.id == id; });
      if (it == entries_.end() || !it->audio_path) continue;
      fs::path source(*it->audio_path);
      if (!storage::path_is_inside(source, folder) || !source.has_filename()) continue;
      fs::path dest = recordings_ / source.filename();

      std::error_code ec;
      bool already_moved = !fs::exists(fs::symlink_status(source, ec)) && fs::is_regular_file(dest, ec);
      if (!already_moved) {
        if (vault::is_vault_file(source)) {
          diag::linef("[history] couldn't move {}: {}", source, "still encrypted");
          ++counts.failed;
          continue;
        }
        if (auto moved = move_file(source, dest); !moved) {
          diag::linef("[history] couldn't move {}: {}", source, moved.error());
          ++counts.failed;
          continue;
        }
      }
      it->audio_path = storage::path_text(dest);
      ++counts.moved;
    }
    if (counts.moved > 0 && counts.moved % 8 == 0) save();
  }
  if (counts.moved > 0) save();
  return counts;
}

// --- entries ---

namespace history {

HistoryEntry new_entry(std::string text, std::uint64_t duration_ms) {
  HistoryEntry e;
  e.id = platform::uuid_v4();
  e.text = std::move(text);
  e.created_at = records::now_history_time();
  e.duration_ms = duration_ms;
  return e;
}

HistoryEntry add_entry(HistoryStore& store, std::string id, const fs::path& recording, std::uint64_t duration_ms,
                       std::optional<std::vector<float>> waveform, const Outcome& outcome) {
  HistoryEntry e;
  e.id = std::move(id);
  if (outcome) e.text = *outcome;
  else e.error = outcome.error();
  e.created_at = records::now_history_time();
  e.duration_ms = duration_ms;
  e.audio_path = storage::path_text(recording);
  e.waveform = std::move(waveform);
  return store.insert_front(std::move(e));
}

HistoryDiskUsage disk_usage(const fs::path& data_dir, const fs::path& recordings_dir) {
  HistoryDiskUsage u;
  struct stat st {};
  if (::stat((data_dir / "history.json").c_str(), &st) == 0 && st.st_size > 0) {
    u.history_json_bytes = static_cast<std::uint64_t>(st.st_size);
  }
  if (auto listing = storage::read_dir_entries(recordings_dir)) {
    for (const auto& e : *listing) {
      if (e.kind != storage::EntryKind::regular) continue;
      auto ext = e.path.extension();
      if (ext != ".flac" && ext != ".wav") continue;
      if (is_writing_leftover(e.name())) continue;
      u.audio_bytes = add_saturating(u.audio_bytes, e.size);
      if (u.audio_file_count < std::numeric_limits<std::uint32_t>::max()) ++u.audio_file_count;
    }
  }
  u.total_bytes = add_saturating(u.history_json_bytes, u.audio_bytes);

  fs::path volume = data_dir;
  if (::stat(data_dir.c_str(), &st) != 0) volume = data_dir.has_parent_path() ? data_dir.parent_path() : ".";
  u.disk_free_bytes = platform::free_space(volume).value_or(0);
  return u;
}

std::vector<HistoryEntry> get_history(const HistoryStore& store) { return store.entries(); }

bool delete_entry(HistoryStore& store, std::string_view id) { return store.remove(id); }

void clear_history(HistoryStore& store) { store.clear(); }

std::optional<std::string> get_entry_audio_path(const HistoryStore& store, std::string_view id) {
  return store.audio_path_of(id);
}

HistoryDiskUsage get_history_disk_usage(const HistoryStore& store, const fs::path& data_dir) {
  return disk_usage(data_dir, store.recordings_dir());
}

std::expected<void, std::string> share_entry_audio(const HistoryStore& store, std::string_view id,
                                                   const RevealFn& reveal) {
  auto entry = store.get_entry(id);
  if (!entry) return std::unexpected(std::string(kNoLongerExists));
  if (!entry->audio_path) return std::unexpected(std::string(kNoSavedAudio));
  fs::path audio(*entry->audio_path);
  std::error_code ec;
  if (!fs::is_regular_file(audio, ec)) return std::unexpected(std::string(kAudioMissing));
  if (!reveal) return std::unexpected(fmtx::format("Couldn't show the file: {}", "no file manager"));
  return reveal(audio);
}

void start_up_recordings_migration(HistoryStore& store, const fs::path& data_dir, const vault::Vault& store_vault) {
  try {
    if (const vault::Cipher* cipher = store_vault.cipher()) {
      auto c = vault::decrypt_recordings(*cipher, data_dir);
      if (c.done != 0 || c.failed != 0) diag::linef("[vault] decrypted {} recording(s), {} failed", c.done, c.failed);
    }
    auto r = store.relocate_audio(data_dir / "audio");
    if (r.moved != 0 || r.failed != 0) diag::linef("[history] moved {} recording(s), {} failed", r.moved, r.failed);
  } catch (const std::exception& e) {
    diag::linef("[history] recordings migration failed: {}", e.what());
  }
}

}  // namespace history
