/*
 * Turns an audio file on disk into text, either as a stored transcript with segments or as a plain
 * history entry, and also hands out a file's raw bytes. Each entry point that takes the app state
 * first has the path authorized and reads only the canonical path it gets back. Reading, decoding
 * and saving run on the blocking pool through on_pool, while the engine is called directly from
 * the entry point. The verbose route identifies the format from the leading bytes and prepares the
 * audio for the cloud or local engine; the plain route sends the bytes unchanged.
 */
#include "media/file_transcription.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include "audio/decode.hpp"
#include "audio/files.hpp"
#include "store/history.hpp"
#include "app/paths.hpp"
#include "platform/format.hpp"
#include "platform/text.hpp"
#include "runtime/task.hpp"
#include "app/state.hpp"
#include "app/state_settings.hpp"
#include "store/storage.hpp"
#include "store/transcripts.hpp"
#include "store/vault.hpp"
#include "engines/whisper.hpp"

namespace transcripts {

namespace {

constexpr std::string_view kNotSupported = "Not a supported audio file.";

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The extension without its dot, or the empty text when there is none or it is not text.
std::string extension_text(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  if (!platform::is_valid_utf8(ext)) return {};
  return ext;
}

bool bytes_at(std::span<const std::uint8_t> head, std::size_t at, std::string_view text) {
  // The length test comes first, so a short head is a mismatch and not a read past its end.
  if (head.size() < at + text.size()) return false;
  return std::equal(text.begin(), text.end(), head.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Runs `f` on the blocking pool; a failure of the job itself (it threw) becomes "{what}: {reason}".
template <class T, class F>
std::expected<T, std::string> on_pool(std::string_view what, F&& f) {
  try {
    return rt::run_blocking(std::forward<F>(f));
  } catch (const std::exception& e) {
    return std::unexpected(fmtx::format("{}: {}", what, e.what()));
  } catch (...) {
    return std::unexpected(fmtx::format("{}: {}", what, "unknown failure"));
  }
}

bool cloud_chosen(AppState& state) {
  // The lock covers only this one read; callers keep the answer and don't ask again.
  std::shared_lock lock(state.settings_m);
  return state::uses_cloud(state.settings);
}

}  // namespace

// Container signatures are tried before the two-byte frame patterns, which are far weaker
// evidence. Each test checks its own minimum length.
std::optional<std::string> sniff_audio_format(std::span<const std::uint8_t> head) {
  if (head.size() > 16) head = head.first(16);
  const std::size_t n = head.size();
  // The frame tests below read head[1] without a length check of their own.
  if (n < 2) return std::nullopt;
  if (n >= 12 && bytes_at(head, 0, "RIFF") && bytes_at(head, 8, "WAVE")) return "wav";
  if (n >= 8 && bytes_at(head, 4, "ftyp")) return "m4a";
  if (n >= 4 && head[0] == 0x1A && head[1] == 0x45 && head[2] == 0xDF && head[3] == 0xA3) return "webm";
  if (n >= 4 && bytes_at(head, 0, "OggS")) return "ogg";
  if (n >= 4 && bytes_at(head, 0, "fLaC")) return "flac";
  if (n >= 3 && bytes_at(head, 0, "ID3")) return "mp3";
  const std::uint8_t b = head[1];
  // The mask keeps the sync bits and the two layer bits, which are zero in AAC frames: 0xF1 & 0xF6
  // is 0xF0, so it matches, while 0xFB gives 0xF2 and goes on to the MP3 test.
  if (head[0] == 0xFF && (b & 0xF6) == 0xF0) return "aac";
  // Needs a non-zero layer and rejects the reserved version bits 01. For 0xFB, & 0x06 is 0x02 and
  // & 0x18 is 0x18, so it is "mp3".
  if (head[0] == 0xFF && b >= 0xE0 && (b & 0x06) != 0 && (b & 0x18) != 0x08) return "mp3";
  return std::nullopt;
}

std::string mime_for_extension(std::string_view extension) {
  const std::string ext = ascii_lower(std::string(extension));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTable = {{
      {"wav", "audio/wav"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"mp4", "audio/mp4"},
      {"aac", "audio/aac"},
      {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},
      {"opus", "audio/opus"},
      {"webm", "audio/webm"},
      {"flac", "audio/flac"},
      {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"},
      {"avi", "video/x-msvideo"},
      {"", "application/octet-stream"},
  }};
  for (const auto& [e, mime] : kTable) {
    if (e == ext) return std::string(mime);
  }
  return "application/octet-stream";
}

// WAV is preprocessed for both engines; other types go unchanged to the cloud or are decoded to
// WAV for the local engine. `cloud` must match the engine called afterwards.
std::expected<PreparedAudio, std::string> prepare_audio_for_engine(const std::filesystem::path& path, bool cloud) {
  const std::string path_ext = extension_text(path);

  std::optional<std::vector<std::uint8_t>> whole;
  std::optional<std::string> sniffed;
  // A vault file is read whole, and those bytes are kept in `whole` so that take_whole needn't
  // read it again.
  if (vault::is_vault_file(path)) {
    auto bytes = read_whole_file(path);
    if (!bytes) return std::unexpected(fmtx::format("read failed: {}", bytes.error()));
    sniffed = sniff_audio_format(std::span<const std::uint8_t>(*bytes).first(std::min<std::size_t>(16, bytes->size())));
    whole = std::move(*bytes);
  } else {
    auto source = vault::open_media_source(path);
    if (!source) return std::unexpected(source.error());
    std::array<std::uint8_t, 16> head{};
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so the loop runs until 16 are in or a read
    // returns 0.
    while (got < head.size()) {
      auto r = (*source)->read(std::span<std::uint8_t>(head).subspan(got));
      if (!r) return std::unexpected(fmtx::format("read failed: {}", r.error()));
      if (*r == 0) break;
      got += *r;
    }
    if (got == 0) return std::unexpected(std::string("empty file"));
    sniffed = sniff_audio_format(std::span<const std::uint8_t>(head.data(), got));
  }

  // The content outranks the name: a "talk.mp3" that starts with a WAVE header is handled as wav.
  // The extension decides only when no signature matches.
  std::string type = ascii_lower(sniffed ? *sniffed : path_ext);
  if (type.empty()) return std::unexpected(std::string(kNotSupported));

  // Moves the kept bytes out, so it may be called only once; each branch that uses it returns.
  auto take_whole = [&]() -> std::expected<std::vector<std::uint8_t>, std::string> {
    if (whole) return std::move(*whole);
    auto bytes = read_whole_file(path);
    if (!bytes) return std::unexpected(fmtx::format("read failed: {}", bytes.error()));
    return std::move(*bytes);
  };

  if (type == "wav") {
    auto bytes = take_whole();
    if (!bytes) return std::unexpected(bytes.error());
    return PreparedAudio{audio::preprocess_wav(std::move(*bytes)), "audio.wav", "audio/wav"};
  }
  if (cloud) {
    auto bytes = take_whole();
    if (!bytes) return std::unexpected(bytes.error());
    return PreparedAudio{std::move(*bytes), "audio." + type, mime_for_extension(type)};
  }
  auto decoded = audio::decode_file_to_wav(path);
  if (!decoded) return std::unexpected(decoded.error());
  return PreparedAudio{std::move(decoded->first), "audio.wav", "audio/wav"};
}

// A path ending in a slash has an empty file name, so it too becomes "audio.bin".
std::string display_filename(std::string_view path) {
  std::string name = std::filesystem::path(std::string(path)).filename().string();
  if (name.empty() || name == "." || name == ".." || !platform::is_valid_utf8(name)) return "audio.bin";
  return name;
}

std::expected<Transcript, std::string> transcribe_file_verbose(AppState& state, std::string_view path,
                                                               std::string language,
                                                               std::optional<std::vector<float>> peaks,
                                                               std::stop_token stop) {
  auto canonical = ipc::authorize_path(state, path);
  if (!canonical) return std::unexpected(canonical.error());
  std::string filename = display_filename(path);
  // Read once and passed to both the preparation and the engine, so a settings change in between
  // can't pair audio prepared for one with the other.
  const bool cloud = cloud_chosen(state);

  auto prepared = on_pool<std::expected<PreparedAudio, std::string>>(
      "audio prep task", [&] { return prepare_audio_for_engine(*canonical, cloud); });
  if (!prepared) return std::unexpected(prepared.error());
  if (!*prepared) return std::unexpected(prepared->error());
  PreparedAudio audio = std::move(**prepared);

  auto result = whisper::transcribe_verbose(state, std::move(audio.bytes), std::move(audio.file_name),
                                            std::move(audio.mime), language, cloud, stop);
  if (!result) return std::unexpected(result.error());

  // `language` is moved only here because the engine call above still needed it.
  Transcript t = new_transcript(std::move(filename), std::move(language), result->duration_ms,
                                std::move(result->engine), std::move(result->segments));
  // The page's numbers are stored as they came only once they are finite peaks in 0..1, and not too many.
  if (peaks) t.waveform = sanitize_peaks(std::move(*peaks));

  const std::filesystem::path data_dir = state.data_dir;
  auto stored = on_pool<std::expected<Transcript, std::string>>(
      "transcript save task", [&] { return store_upload(data_dir, std::move(t), *canonical); });
  if (!stored) return std::unexpected(stored.error());
  return std::move(*stored);
}

std::expected<TranscribeResult, std::string> transcribe_file(AppState& state, std::string_view path,
                                                             std::stop_token stop) {
  auto canonical = ipc::authorize_path(state, path);
  if (!canonical) return std::unexpected(canonical.error());
  std::string filename = display_filename(path);
  // The type comes from the name alone; this route doesn't look at the content.
  std::string mime = mime_for_extension(extension_text(std::filesystem::path(std::string(path))));

  auto bytes = on_pool<std::expected<std::vector<std::uint8_t>, std::string>>(
      "read task", [&] { return read_whole_file(*canonical); });
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::unexpected(fmtx::format("read failed: {}", bytes->error()));
  // Taken before the bytes are moved into the engine call.
  const std::uint64_t size = (*bytes)->size();

  // The entry's duration is the time the engine call took, not the length of the audio.
  const auto started = std::chrono::steady_clock::now();
  auto text = whisper::transcribe_text(state, std::move(**bytes), filename, std::move(mime), stop);
  const auto took = std::chrono::steady_clock::now() - started;
  if (!text) return std::unexpected(text.error());
  const auto duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  if (text->empty()) return std::unexpected(std::string("empty transcription"));

  // Whole kilobytes, rounded down: 2,560 bytes show as 2 KB and 1,000 bytes as 0 KB.
  std::string entry_text = fmtx::format("[file: {} \u00b7 {} KB]\n\n{}", filename, size / 1024, *text);
  // The job holds this shared pointer by reference; without a store the entry is returned unsaved.
  std::shared_ptr<HistoryStore> store = state.history;
  auto entry = on_pool<HistoryEntry>("history save task", [&] {
    HistoryEntry e = history::new_entry(std::move(entry_text), duration_ms);
    // The store logs a failed save of history.json itself; the entry is still the reply.
    if (store) return history_insert_front(*store, std::move(e));
    return e;
  });
  if (!entry) return std::unexpected(entry.error());
  return TranscribeResult{std::move(*entry)};
}

// Read errors are passed on as they are, without the "read failed" prefix used by transcribe_file.
std::expected<std::vector<std::uint8_t>, std::string> read_audio_bytes(AppState& state, std::string_view path) {
  auto canonical = ipc::authorize_path(state, path);
  if (!canonical) return std::unexpected(canonical.error());
  auto bytes = on_pool<std::expected<std::vector<std::uint8_t>, std::string>>(
      "read task", [&] { return read_whole_file(*canonical); });
  if (!bytes) return std::unexpected(bytes.error());
  return std::move(*bytes);
}

}  // namespace transcripts
