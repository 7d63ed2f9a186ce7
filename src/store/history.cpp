#include "store/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <system_error>

#include "platform/disk.hpp"
#include "platform/format.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "records/records.hpp"
#include "runtime/task.hpp"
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

// Whether a file of the recordings folder counts in the disk usage: a ".flac" or ".wav" regular file that is
// not a recording still being written.
bool counts_as_recording(const fs::path& path, storage::EntryKind kind) {
  if (kind != storage::EntryKind::regular) return false;
  auto ext = path.extension();
  if (ext != ".flac" && ext != ".wav") return false;
  return !is_writing_leftover(path.filename().string());
}

// An entry's JSON text in a string of its own size: the encoding grows a reused buffer, the kept copy is
// exact, and an encoding cut short by an exception leaves no half text behind.
std::string text_of(const HistoryEntry& e) {
  thread_local std::string scratch;
  scratch.clear();
  records::append(scratch, e);
  return std::string(scratch);
}

std::string failed_save_text(const std::string& error) { return fmtx::format("Couldn't save the history: {}", error); }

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

#ifdef VOCARRA_TEST_HOOKS
// Test builds: VOCARRA_TEST_HISTORY_GATE names a file, and the background read of history.json starts only
// once that file exists (two minutes at most), so that a test can look at the window while the history is
// still being read.
void wait_for_test_gate() {
  const char* gate = std::getenv("VOCARRA_TEST_HISTORY_GATE");
  if (gate == nullptr || *gate == '\0') return;
  std::error_code ec;
  for (int i = 0; i < 6000 && !fs::exists(fs::path(gate), ec); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
#else
void wait_for_test_gate() {}
#endif

}  // namespace

// --- loading ---

HistoryStore::HistoryStore(fs::path history_file, fs::path recordings_dir, vault::Vault store_vault)
    : file_(std::move(history_file)), recordings_(std::move(recordings_dir)), vault_(std::move(store_vault)) {
  load();
}

HistoryStore::HistoryStore(fs::path history_file, fs::path recordings_dir, LoadInBackground, vault::Vault store_vault)
    : file_(std::move(history_file)), recordings_(std::move(recordings_dir)), vault_(std::move(store_vault)) {
  // The reader is a task: the exit drain waits for it, and a store that lives as long as the program leaves
  // no thread behind to join. The destructor waits for the load instead (its last step is the
  // notification, under the lock).
  {
    std::lock_guard lock(load_mutex_);
    keeping_texts_ = true;
  }
  auto read = [this](std::stop_token stop) {
    wait_for_test_gate();
    load();
    keep_texts(stop);
  };
  if (!rt::spawn("history-load", read)) {
    load();
    std::lock_guard lock(load_mutex_);
    keeping_texts_ = false;
  }
}

void HistoryStore::wait_loaded() const {
  std::unique_lock lock(load_mutex_);
  load_cv_.wait(lock, [&] { return loaded_; });
}

namespace {
// Threads waiting for an entries mutex. A save encodes its list in slices and lets such a thread in
// between two slices: a mutex is not fair, and the saver would otherwise take it back at once.
std::atomic<int> g_entries_waiters{0};

void let_waiters_in() {
  for (int spins = 0; spins < 1000 && g_entries_waiters.load(std::memory_order_relaxed) > 0; ++spins) {
    std::this_thread::yield();
  }
}
}  // namespace

std::unique_lock<std::mutex> HistoryStore::lock_entries() const {
  wait_loaded();
  g_entries_waiters.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock lock(entries_mutex_);
  g_entries_waiters.fetch_sub(1, std::memory_order_relaxed);
  return lock;
}

void HistoryStore::load() {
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
    entries_.reserve(list->size());
    for (auto& e : *list) entries_.push_back(Kept{std::move(e), {}});
  }

  std::error_code ec;
  fs::create_directories(recordings_, ec);
  if (auto listing = storage::read_dir_entries(recordings_)) {
    for (const auto& e : *listing) {
      if (e.kind != storage::EntryKind::directory && is_writing_leftover(e.name())) ::unlink(e.path.c_str());
    }
  }
  std::lock_guard lock(load_mutex_);
  loaded_ = true;
  load_cv_.notify_all();
}

std::unique_ptr<HistoryStore> history_load(const fs::path& history_file, const fs::path& recordings_dir) {
  return std::make_unique<HistoryStore>(history_file, recordings_dir);
}

std::unique_ptr<HistoryStore> history_load_in_background(const fs::path& history_file,
                                                         const fs::path& recordings_dir) {
  return std::make_unique<HistoryStore>(history_file, recordings_dir, HistoryStore::LoadInBackground{});
}

// --- saving ---

HistoryStore::~HistoryStore() {
  closing_ = true;
  {
    std::unique_lock lock(load_mutex_);
    load_cv_.wait(lock, [&] { return loaded_ && !keeping_texts_; });
  }
  wait_for_saves();
}

// Walks the list by position: entries that come or go meanwhile may be passed over, and a save encodes
// whatever still has no text.
void HistoryStore::keep_texts(const std::stop_token& stop) {
  constexpr std::size_t kSlice = 512;
  try {
    for (std::size_t i = 0; save_allowed_;) {
      if (closing_ || stop.stop_requested() || rt::exit_token().stop_requested()) break;
      let_waiters_in();
      std::lock_guard lock(entries_mutex_);
      const std::size_t end = std::min(entries_.size(), i + kSlice);
      if (i >= end) break;
      for (; i < end; ++i) {
        if (entries_[i].text.empty()) entries_[i].text = text_of(entries_[i].entry);
      }
    }
  } catch (const std::exception& e) {
    diag::linef("[history] the entries' texts could not be kept: {}", e.what());
  }
  std::lock_guard lock(load_mutex_);
  keeping_texts_ = false;
  load_cv_.notify_all();
}

std::expected<void, std::string> HistoryStore::save_checked() {
  wait_loaded();
  if (!save_allowed_) return {};
  std::lock_guard save_lock(save_mutex_);
  try {
    std::error_code ec;
    if (file_.has_parent_path()) fs::create_directories(file_.parent_path(), ec);
    std::string text;
    // One buffer for the whole text: room for what the last save wrote and more (pages that are never
    // touched cost nothing), so a growing list is not copied over while it is encoded.
    text.reserve(last_text_size_ + last_text_size_ / 8 + 4096);
    encode_list(text);
    last_text_size_ = text.size();
    return vault_.write_text_in_place(file_, text);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The list is written straight from memory, a slice at a time under the entries mutex, so that no copy
// of it is made and nobody waits for more than one slice: each entry's kept text is copied, and only an
// entry without one (changed or read from the file since the last save) is encoded. When the list changed between two slices the
// text starts over (the third time under the mutex throughout), so that the file always holds the list as
// it was at one moment.
void HistoryStore::encode_list(std::string& text) {
  constexpr std::size_t kSlice = 512;
  for (int attempt = 0;; ++attempt) {
    text.clear();
    text.push_back('[');
    std::uint64_t generation = 0;
    std::size_t i = 0;
    bool changed = false;
    wait_loaded();
    for (;;) {
      let_waiters_in();
      std::unique_lock lock(entries_mutex_);
      if (i == 0) generation = generation_;
      else if (generation_ != generation) {
        changed = true;
        break;
      }
      if (i == 0 && text.capacity() < entries_.size() * 1536) text.reserve(entries_.size() * 1536 + 4096);
      const std::size_t end = attempt >= 2 ? entries_.size() : std::min(entries_.size(), i + kSlice);
      for (; i < end; ++i) {
        Kept& k = entries_[i];
        if (k.text.empty()) k.text = text_of(k.entry);
        if (i != 0) text.push_back(',');
        text.append(k.text);
      }
      if (i >= entries_.size()) break;
    }
    if (!changed) break;
  }
  text.push_back(']');
}

void HistoryStore::save() {
  if (auto saved = save_checked(); !saved) {
    diag::linef("[history] save failed: {}", saved.error());
    notify_save_failed(failed_save_text(saved.error()));
  }
}

void HistoryStore::notify_save_failed(const std::string& error) {
  std::lock_guard lock(listener_mutex_);
  if (!on_save_failed_) return;
  try {
    on_save_failed_(error);
  } catch (const std::exception& e) {
    diag::linef("[history] the save failure could not be reported: {}", e.what());
  }
}

void HistoryStore::set_save_failure_listener(SaveFailureListener listener) {
  std::lock_guard lock(listener_mutex_);
  on_save_failed_ = std::move(listener);
}

void HistoryStore::save_soon() {
  wait_loaded();
  if (!save_allowed_) return;
  {
    std::lock_guard lock(soon_mutex_);
    if (soon_queued_) return;  // that save has not copied the list yet: it writes this change too
    soon_queued_ = true;
    ++soon_running_;
  }
  auto job = [this] {
    {
      std::lock_guard lock(soon_mutex_);
      soon_queued_ = false;
    }
    save();
    std::lock_guard lock(soon_mutex_);
    --soon_running_;
    soon_cv_.notify_all();
  };
  try {
    rt::blocking_pool().post(job);
  } catch (...) {
    job();  // no pool: save here
  }
}

void HistoryStore::wait_for_saves() {
  std::unique_lock lock(soon_mutex_);
  soon_cv_.wait(lock, [&] { return soon_running_ == 0; });
}

// --- list operations ---

HistoryStore::Kept HistoryStore::keep(HistoryEntry entry) {
  Kept k{std::move(entry), {}};
  k.text = text_of(k.entry);
  return k;
}

HistoryEntry HistoryStore::insert_front(HistoryEntry entry) {
  Kept kept = keep(entry);  // encoded before the list is locked
  {
    auto lock = lock_entries();
    entries_.insert(entries_.begin(), std::move(kept));
    ++generation_;
  }
  if (entry.audio_path) note_recording_changed(fs::path(*entry.audio_path));
  save();
  return entry;
}

HistoryEntry HistoryStore::insert_front_saving_soon(HistoryEntry entry) {
  Kept kept = keep(entry);
  {
    auto lock = lock_entries();
    entries_.insert(entries_.begin(), std::move(kept));
    ++generation_;
  }
  if (entry.audio_path) note_recording_changed(fs::path(*entry.audio_path));
  save_soon();
  return entry;
}

std::optional<HistoryEntry> HistoryStore::get_entry(std::string_view id) const {
  auto lock = lock_entries();
  for (const auto& k : entries_) {
    if (k.entry.id == id) return k.entry;
  }
  return std::nullopt;
}

std::optional<std::string> HistoryStore::audio_path_of(std::string_view id) const {
  auto lock = lock_entries();
  for (const auto& k : entries_) {
    if (k.entry.id == id) return k.entry.audio_path;
  }
  return std::nullopt;
}

std::optional<HistoryEntry> HistoryStore::update_entry(std::string_view id, const history::Outcome& outcome) {
  auto lock = lock_entries();
  for (auto& [e, text] : entries_) {
    if (e.id != id) continue;
    ++generation_;
    text.clear();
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
  auto lock = lock_entries();
  for (auto& [e, text] : entries_) {
    if (e.id != id) continue;
    ++generation_;
    text.clear();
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

void HistoryStore::delete_recording(const std::string& audio_path) {
  if (auto owned = owned_recording(audio_path)) {
    ::unlink(owned->c_str());  // a failure is passed over: the entry goes all the same
    note_recording_changed(*owned);
    note_recording_changed(fs::path(audio_path));
  } else {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(fs::path(audio_path), ec))) {
      diag::linef("[history] kept {}: it is not in the recordings folder", fs::path(audio_path));
    }
  }
}

std::expected<bool, std::string> HistoryStore::remove(std::string_view id) {
  Kept removed;
  std::size_t index = 0;
  std::optional<std::string> next_id;
  {
    auto lock = lock_entries();
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Kept& k) { return k.entry.id == id; });
    if (it == entries_.end()) return false;
    index = static_cast<std::size_t>(it - entries_.begin());
    if (it + 1 != entries_.end()) next_id = (it + 1)->entry.id;
    removed = std::move(*it);
    entries_.erase(it);
    ++generation_;
  }
  if (auto saved = save_checked(); !saved) {
    diag::linef("[history] save failed: {}", saved.error());
    // The file still holds the entry: so does the list again, in front of the entry that followed it
    // (others may have come or gone meanwhile), and its recording stays.
    {
      auto lock = lock_entries();
      auto at = entries_.begin() + static_cast<std::ptrdiff_t>(std::min(index, entries_.size()));
      if (next_id) {
        auto next =
            std::find_if(entries_.begin(), entries_.end(), [&](const Kept& k) { return k.entry.id == *next_id; });
        if (next != entries_.end()) at = next;
      }
      entries_.insert(at, std::move(removed));
      ++generation_;
    }
    notify_save_failed(failed_save_text(saved.error()));
    return std::unexpected(failed_save_text(saved.error()));
  }
  if (removed.entry.audio_path) delete_recording(*removed.entry.audio_path);
  return true;
}

std::expected<void, std::string> HistoryStore::clear() {
  std::vector<Kept> removed;
  {
    auto lock = lock_entries();
    removed.swap(entries_);
    ++generation_;
  }
  {
    // A reader still paging through the old list has no use for the rest of it.
    std::lock_guard lock(pages_mutex_);
    pages_copy_.reset();
  }
  if (auto saved = save_checked(); !saved) {
    diag::linef("[history] save failed: {}", saved.error());
    {
      auto lock = lock_entries();
      entries_.insert(entries_.end(), std::make_move_iterator(removed.begin()),
                      std::make_move_iterator(removed.end()));
      ++generation_;
    }
    notify_save_failed(failed_save_text(saved.error()));
    return std::unexpected(failed_save_text(saved.error()));
  }
  for (const auto& k : removed) {
    if (k.entry.audio_path) delete_recording(*k.entry.audio_path);
  }
  return {};
}

// --- disk usage of the recordings ---

void HistoryStore::note_recording_changed(const fs::path& path) {
  std::lock_guard lock(usage_mutex_);
  if (usage_scanning_) {
    usage_touched_.push_back(path);  // looked at again once the listing is in
    return;
  }
  if (!usage_known_) return;  // the first listing will see it
  // Only files directly inside the recordings folder are counted, as by the listing.
  if ((path.parent_path() / "x").lexically_normal() != (recordings_ / "x").lexically_normal()) return;
  const std::string name = path.filename().string();
  if (auto old = usage_files_.find(name); old != usage_files_.end()) {
    usage_bytes_ -= old->second;
    usage_files_.erase(old);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  const storage::EntryKind kind = S_ISREG(st.st_mode) ? storage::EntryKind::regular : storage::EntryKind::other;
  if (!counts_as_recording(path, kind)) return;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  usage_files_.emplace(name, size);
  usage_bytes_ += size;
}

void HistoryStore::prime_audio_usage() {
  std::lock_guard scan_lock(usage_scan_mutex_);
  {
    std::lock_guard lock(usage_mutex_);
    usage_scanning_ = true;
  }
  std::unordered_map<std::string, std::uint64_t> files;
  std::uint64_t bytes = 0;
  if (auto listing = storage::read_dir_entries(recordings_)) {
    files.reserve(listing->size());
    for (const auto& e : *listing) {
      if (!counts_as_recording(e.path, e.kind)) continue;
      files.emplace(e.name(), e.size);
      bytes += e.size;
    }
  }
  std::vector<fs::path> touched;
  {
    std::lock_guard lock(usage_mutex_);
    usage_files_ = std::move(files);
    usage_bytes_ = bytes;
    usage_known_ = true;
    usage_scanning_ = false;
    touched.swap(usage_touched_);
  }
  for (const auto& p : touched) note_recording_changed(p);
}

HistoryStore::AudioUsage HistoryStore::audio_usage() {
  {
    std::lock_guard lock(usage_mutex_);
    if (usage_known_ && !usage_scanning_) {
      return AudioUsage{usage_bytes_, static_cast<std::uint32_t>(std::min<std::size_t>(
                                          usage_files_.size(), std::numeric_limits<std::uint32_t>::max()))};
    }
  }
  prime_audio_usage();
  std::lock_guard lock(usage_mutex_);
  return AudioUsage{usage_bytes_, static_cast<std::uint32_t>(std::min<std::size_t>(
                                      usage_files_.size(), std::numeric_limits<std::uint32_t>::max()))};
}

std::vector<HistoryEntry> HistoryStore::entries() const {
  std::vector<HistoryEntry> list;
  auto lock = lock_entries();
  list.reserve(entries_.size());
  for (const auto& k : entries_) list.push_back(k.entry);
  return list;
}

HistoryPage HistoryStore::page(std::uint64_t offset, std::uint32_t limit) {
  std::shared_ptr<const std::vector<HistoryEntry>> list;
  std::size_t from = 0;
  std::size_t to = 0;
  {
    std::lock_guard lock(pages_mutex_);
    if (offset == 0 || !pages_copy_) {
      pages_copy_ = std::make_shared<const std::vector<HistoryEntry>>(entries());
      pages_served_ = 0;
    }
    list = pages_copy_;
    from = static_cast<std::size_t>(std::min<std::uint64_t>(offset, list->size()));
    to = from + std::min<std::size_t>(limit, list->size() - from);
    // Pages asked for ahead may be cut in any order: the copy goes once every entry of it was handed out.
    pages_served_ += to - from;
    if (pages_served_ >= list->size()) pages_copy_.reset();
  }
  HistoryPage page;
  page.total = list->size();
  page.entries.assign(list->begin() + static_cast<std::ptrdiff_t>(from),
                      list->begin() + static_cast<std::ptrdiff_t>(to));
  return page;
}

history::RelocateCounts HistoryStore::relocate_audio(const fs::path& folder) {
  history::RelocateCounts counts;
  // Same folder, compared component by component (a trailing separator makes no difference).
  if ((folder / "x").lexically_normal() == (recordings_ / "x").lexically_normal()) return counts;

  std::vector<std::string> ids;
  {
    std::lock_guard lock(entries_mutex_);
    for (const auto& [e, text] : entries_) {
      if (e.audio_path && storage::path_is_inside(fs::path(*e.audio_path), folder)) ids.push_back(e.id);
    }
  }

  for (const std::string& id : ids) {
    {
      std::lock_guard lock(entries_mutex_);
      auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Kept& k) { return k.entry.id == id; });
      if (it == entries_.end() || !it->entry.audio_path) continue;
      fs::path source(*it->entry.audio_path);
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
      it->entry.audio_path = storage::path_text(dest);
      it->text.clear();
      ++generation_;
      note_recording_changed(dest);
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

HistoryEntry recording_entry(std::string id, const fs::path& recording, std::uint64_t duration_ms,
                             std::optional<std::vector<float>> waveform, const Outcome& outcome) {
  HistoryEntry e;
  e.id = std::move(id);
  if (outcome) e.text = *outcome;
  else e.error = outcome.error();
  e.created_at = records::now_history_time();
  e.duration_ms = duration_ms;
  e.audio_path = storage::path_text(recording);
  e.waveform = std::move(waveform);
  return e;
}

HistoryEntry add_entry(HistoryStore& store, std::string id, const fs::path& recording, std::uint64_t duration_ms,
                       std::optional<std::vector<float>> waveform, const Outcome& outcome) {
  return store.insert_front(recording_entry(std::move(id), recording, duration_ms, std::move(waveform), outcome));
}

namespace {

// history.json's size, the total and the free space around the recordings' part already in `u`.
HistoryDiskUsage finish_usage(HistoryDiskUsage u, const fs::path& data_dir) {
  struct stat st {};
  if (::stat((data_dir / "history.json").c_str(), &st) == 0 && st.st_size > 0) {
    u.history_json_bytes = static_cast<std::uint64_t>(st.st_size);
  }
  u.total_bytes = add_saturating(u.history_json_bytes, u.audio_bytes);
  fs::path volume = data_dir;
  if (::stat(data_dir.c_str(), &st) != 0) volume = data_dir.has_parent_path() ? data_dir.parent_path() : ".";
  u.disk_free_bytes = platform::free_space(volume).value_or(0);
  return u;
}

}  // namespace

HistoryDiskUsage disk_usage(const fs::path& data_dir, const fs::path& recordings_dir) {
  HistoryDiskUsage u;
  if (auto listing = storage::read_dir_entries(recordings_dir)) {
    for (const auto& e : *listing) {
      if (!counts_as_recording(e.path, e.kind)) continue;
      u.audio_bytes = add_saturating(u.audio_bytes, e.size);
      if (u.audio_file_count < std::numeric_limits<std::uint32_t>::max()) ++u.audio_file_count;
    }
  }
  return finish_usage(u, data_dir);
}

std::vector<HistoryEntry> get_history(const HistoryStore& store) { return store.entries(); }

std::expected<bool, std::string> delete_entry(HistoryStore& store, std::string_view id) { return store.remove(id); }

std::expected<void, std::string> clear_history(HistoryStore& store) { return store.clear(); }

std::optional<std::string> get_entry_audio_path(const HistoryStore& store, std::string_view id) {
  return store.audio_path_of(id);
}

HistoryDiskUsage get_history_disk_usage(HistoryStore& store, const fs::path& data_dir) {
  HistoryDiskUsage u;
  const HistoryStore::AudioUsage audio = store.audio_usage();
  u.audio_bytes = audio.bytes;
  u.audio_file_count = audio.count;
  return finish_usage(u, data_dir);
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
    store.wait_loaded();
    if (const vault::Cipher* cipher = store_vault.cipher()) {
      auto c = vault::decrypt_recordings(*cipher, data_dir);
      if (c.done != 0 || c.failed != 0) diag::linef("[vault] decrypted {} recording(s), {} failed", c.done, c.failed);
    }
    auto r = store.relocate_audio(data_dir / "audio");
    if (r.moved != 0 || r.failed != 0) diag::linef("[history] moved {} recording(s), {} failed", r.moved, r.failed);
    // The one listing of the recordings folder for the disk usage, here rather than on the page's request.
    store.prime_audio_usage();
  } catch (const std::exception& e) {
    diag::linef("[history] recordings migration failed: {}", e.what());
  }
}

}  // namespace history
