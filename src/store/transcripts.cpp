/*
 * Turns transcript ids into record files and back, and keeps a plain copy of the source audio
 * beside them. An upload runs through store_upload, which copies the audio first and then saves
 * the record, so the saved record can name the copy. Reads of one record go from transcript_path
 * to read_transcript, where the vault delivers the text and the records code parses it. Failures
 * travel as strings, while listing simply leaves out records it can't read. TRANSCRIPTS_LOCK is
 * taken by delete_transcript alone; the helpers beneath it expect the caller to hold it where that
 * matters.
 */
#include "store/transcripts.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/disk.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"
#include "records/datetime.hpp"
#include "records/records.hpp"
#include "store/storage.hpp"
#include "store/vault.hpp"

namespace transcripts {

// Not recursive: code already holding it must call delete_transcript_files, since
// delete_transcript would lock it a second time.
std::mutex TRANSCRIPTS_LOCK;

namespace {

// The id becomes a file name, so only digits, a to f and hyphens at 8, 13, 18 and 23 get through;
// a slash, a dot or an upper-case letter is refused. Version and variant digits are not checked.
bool is_canonical_uuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The extension of the audio copy: the source's own in ASCII lower case, "bin" when it has none or it is
// not text. Never "tmp": the start-up sweep deletes such files as leftovers of interrupted writes.
std::string copy_extension(const std::filesystem::path& source) {
  std::string ext = source.extension().string();
  // extension() keeps its dot: "talk.MP3" gives ".MP3", then "MP3", and ends as "mp3". A name
  // ending in a bare dot gives an empty text and so "bin".
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  if (ext.empty() || !platform::is_valid_utf8(ext)) return "bin";
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Tested after lower-casing, so "TMP" is caught as well.
  if (ext == "tmp") return "bin";
  return ext;
}

// Measures without opening the file. Exactly 1073741824 bytes still pass; one more is refused.
std::expected<void, std::string> too_large_check(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // A size that cannot be learned is left to the reader, whose text names the real failure.
  if (!ec && size > MAX_WHOLE_FILE_BYTES) {
    return std::unexpected(fmtx::format("read {}: the file is larger than 1 GB", path));
  }
  return {};
}

float clamp_peak(float v) {
  // std::clamp hands NaN back unchanged, so it has to be caught first. Infinity becomes 0 too, not
  // 1.
  if (!std::isfinite(v)) return 0.0f;
  return std::clamp(v, 0.0f, 1.0f);
}

}  // namespace

std::vector<float> sanitize_peaks(std::vector<float> peaks) {
  // Cleaned before reducing, because max_element can't order NaN reliably.
  for (float& p : peaks) p = clamp_peak(p);
  if (peaks.size() <= MAX_WAVEFORM_PEAKS) return peaks;
  // Bucket i covers [i*n/cap, (i+1)*n/cap): every input peak lands in exactly one bucket.
  const std::size_t n = peaks.size();
  std::vector<float> out(MAX_WAVEFORM_PEAKS, 0.0f);
  for (std::size_t i = 0; i < MAX_WAVEFORM_PEAKS; ++i) {
    // With 10000 peaks, bucket 0 covers [0, 2), bucket 1 [2, 4) and bucket 2 [4, 7); the last one
    // ends at n.
    std::size_t from = i * n / MAX_WAVEFORM_PEAKS;
    std::size_t to = (i + 1) * n / MAX_WAVEFORM_PEAKS;
    // max_element needs a non-empty range to dereference. Since n is above the cap here, "to"
    // already exceeds "from", and the max only guards that rule.
    out[i] = *std::max_element(peaks.begin() + static_cast<std::ptrdiff_t>(from),
                               peaks.begin() + static_cast<std::ptrdiff_t>(std::max(to, from + 1)));
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const std::filesystem::path& path) {
  if (auto ok = too_large_check(path); !ok) return std::unexpected(ok.error());
  return vault::read_file(path);
}

std::expected<std::filesystem::path, std::string> transcript_path(const std::filesystem::path& data_dir,
                                                                  std::string_view id) {
  // Runs before the id touches a path; reading, saving and deleting a record by id all pass here.
  if (!is_canonical_uuid(id)) return std::unexpected(std::string("Invalid transcript id"));
  return data_dir / "transcripts" / (std::string(id) + ".json");
}

// A vault error is passed on as it is, while a parse error gets the path added.
std::expected<Transcript, std::string> read_transcript(const std::filesystem::path& record_path) {
  auto text = vault::read_text(record_path);
  if (!text) return std::unexpected(text.error());
  auto t = records::read_text<Transcript>(*text);
  if (!t) return std::unexpected(fmtx::format("parse {}: {}", record_path, t.error()));
  return t;
}

Transcript new_transcript(std::string filename, std::string language, std::uint64_t duration_ms,
                          std::string engine, std::vector<Segment> segments) {
  Transcript t;
  t.id = platform::uuid_v4();
  t.filename = std::move(filename);
  t.language = std::move(language);
  t.duration_ms = duration_ms;
  t.created_at = records::now_transcript_time();
  t.engine = std::move(engine);
  t.segments = std::move(segments);
  return t;
}

// Carries the segment count instead of the segments. has_audio says that a path is recorded, not
// that the file still exists.
TranscriptMeta to_meta(const Transcript& t) {
  TranscriptMeta m;
  m.id = t.id;
  m.filename = t.filename;
  m.language = t.language;
  m.duration_ms = t.duration_ms;
  m.created_at = t.created_at;
  m.engine = t.engine;
  m.segment_count = t.segments.size();
  m.has_audio = t.audio_path.has_value();
  m.source_url = t.source_url;
  return m;
}

// Reads and parses the whole record even for a list item, and drops the reason of a failure.
std::optional<TranscriptMeta> read_meta(const std::filesystem::path& record_path) {
  auto t = read_transcript(record_path);
  if (!t) return std::nullopt;
  return to_meta(*t);
}

std::expected<std::filesystem::path, std::string> copy_source_audio(const std::filesystem::path& data_dir,
                                                                    std::string_view id,
                                                                    const std::filesystem::path& source) {
  const auto folder = data_dir / "uploaded_audio";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // create_directories answers false for a folder that already exists, so only ec tells a failure.
  if (ec) return std::unexpected(fmtx::format("create uploaded_audio dir: {}", ec.message()));
  const auto target = folder / (std::string(id) + "." + copy_extension(source));
  if (auto ok = too_large_check(source); !ok) return std::unexpected(ok.error());
  // Plain bytes: the copy is what the page plays back, whatever the source holds.
  auto bytes = vault::read_raw(source);
  if (!bytes) return std::unexpected(bytes.error());
  auto written = storage::write_file_atomic(target, storage::Piece(*bytes));
  if (!written) return std::unexpected(written.error());
  return target;
}

std::expected<std::filesystem::path, std::string> move_source_audio(const std::filesystem::path& data_dir,
                                                                    std::string_view id,
                                                                    const std::filesystem::path& source) {
  auto copy = copy_source_audio(data_dir, id, source);
  // The source is removed only once the copy has been written; a failed copy leaves it in place.
  if (!copy) return copy;
  std::error_code ec;
  std::filesystem::remove(source, ec);
  return copy;
}

std::expected<Transcript, std::string> store_upload(const std::filesystem::path& data_dir, Transcript t,
                                                    const std::filesystem::path& source) {
  if (auto copy = copy_source_audio(data_dir, t.id, source)) {
    // Must be set before the save below, or the record on disk would lack the path.
    t.audio_path = storage::path_text(*copy);
  } else {
    diag::linef("[transcripts] audio copy skipped: {}", copy.error());
  }
  if (auto saved = save_transcript(data_dir, t); !saved) return std::unexpected(saved.error());
  return t;
}

std::vector<TranscriptMeta> list_transcripts(const std::filesystem::path& data_dir) {
  std::vector<TranscriptMeta> out;
  auto items = storage::list_dir(data_dir / "transcripts");
  // A missing folder is an empty list, not an error.
  if (!items) return out;
  for (const auto& item : *items) {
    if (!item) continue;
    if (item->path.extension() != ".json") continue;
    if (auto m = read_meta(item->path)) out.push_back(std::move(*m));
  }
  // Newest first; records with equal times keep the order of the listing.
  std::stable_sort(out.begin(), out.end(),
                   [](const TranscriptMeta& a, const TranscriptMeta& b) { return a.created_at > b.created_at; });
  return out;
}

std::expected<Transcript, std::string> get_transcript(const std::filesystem::path& data_dir, std::string_view id) {
  auto path = transcript_path(data_dir, id);
  if (!path) return std::unexpected(path.error());
  return read_transcript(*path);
}

std::expected<void, std::string> delete_transcript(const std::filesystem::path& data_dir, std::string_view id) {
  std::lock_guard lock(TRANSCRIPTS_LOCK);
  return delete_transcript_files(data_dir, id);
}

TranscriptsDiskUsage get_transcripts_disk_usage(const std::filesystem::path& data_dir) {
  TranscriptsDiskUsage u;
  u.transcripts_json_bytes = storage::dir_file_sizes(data_dir / "transcripts");
  if (auto items = storage::list_dir(data_dir / "uploaded_audio")) {
    for (const auto& item : *items) {
      // One walk over the folder yields both the byte total and the count of regular files.
      u.audio_bytes = storage::sum_dir_file_sizes(u.audio_bytes, item);
      if (item && item->kind == storage::EntryKind::regular) ++u.audio_file_count;
    }
  }
  u.total_bytes = u.transcripts_json_bytes + u.audio_bytes;
  // An unsigned sum smaller than one of its parts has wrapped, so the total is pinned to the
  // largest value.
  if (u.total_bytes < u.transcripts_json_bytes) u.total_bytes = UINT64_MAX;
  auto free = platform::free_space(data_dir);
  // Free space that can't be learned is reported as 0.
  u.disk_free_bytes = free ? *free : 0;
  return u;
}

std::expected<void, std::string> save_transcript(const std::filesystem::path& data_dir, const Transcript& t) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir / "transcripts", ec);
  if (ec) return std::unexpected(fmtx::format("create transcripts dir: {}", ec.message()));
  std::string json = records::write(t);
  auto path = transcript_path(data_dir, t.id);
  // An invalid id stops here, after the folder was created but before any record is written.
  if (!path) return std::unexpected(path.error());
  return vault::write_file(*path, std::string_view(json));
}

std::expected<void, std::string> delete_transcript_files(const std::filesystem::path& data_dir, std::string_view id) {
  auto path = transcript_path(data_dir, id);
  if (!path) return std::unexpected(path.error());

  std::optional<std::string> audio_path;
  // Read before the record goes, since the path is stored only there. An unreadable record is
  // still deleted, with no audio path to follow.
  if (auto t = read_transcript(*path)) audio_path = t->audio_path;

  std::error_code ec;
  if (std::filesystem::exists(*path, ec)) {
    // False without an error means the file vanished in between, which counts as deleted; a
    // missing record is no error either.
    if (!std::filesystem::remove(*path, ec) && ec) {
      return std::unexpected(fmtx::format("delete {}: {}", *path, ec.message()));
    }
  }

  if (audio_path) {
    std::filesystem::path audio(*audio_path);
    // Only a direct child of uploaded_audio is removed, so a record naming a file elsewhere leaves
    // that file alone. The comparison goes by path text, not by what is on disk.
    if (audio.parent_path() == data_dir / "uploaded_audio" && std::filesystem::exists(audio, ec)) {
      if (!std::filesystem::remove(audio, ec) && ec) {
        // Logged only: the record is already gone by now.
        diag::linef("[transcripts] cleanup audio {}: {}", *audio_path, ec.message());
      }
    }
  }
  return {};
}

std::expected<void, std::string> drop_leftover_speaker_data(const std::filesystem::path& data_dir,
                                                            const std::filesystem::path& record_path) {
  auto text = vault::read_text(record_path);
  if (!text) return {};
  nlohmann::json value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return {};

  // Only a real boolean true counts; a text "true" does not mark the record.
  if (auto it = value.find("from_dictation"); it != value.end() && it->is_boolean() && it->get<bool>()) {
    std::string id;
    if (auto idv = value.find("id"); idv != value.end() && idv->is_string()) id = idv->get<std::string>();
    // The id comes from the record's content, not its file name; without a text id the call
    // returns the invalid id error.
    return delete_transcript_files(data_dir, id);
  }

  // An absent or empty array leaves the file untouched, so a later pass finds nothing to rewrite.
  if (auto sp = value.find("speakers"); sp != value.end() && sp->is_array() && !sp->empty()) {
    auto t = records::read_value<Transcript>(value);
    if (!t) return {};
    // The round trip through Transcript is what loses the array, and the save goes through the
    // vault.
    return save_transcript(data_dir, *t);
  }
  return {};
}

}  // namespace transcripts
