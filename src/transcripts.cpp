/*
 * Keeps each transcript as one JSON record that passes through the process-wide vault, so plain
 * records can still be read while writing needs an unlocked vault. Ids turn into paths in one
 * place, which both saving and deleting go through. Deletion reads the record first to find its
 * audio copy, and the start-up cleanup is built from deletion and saving. Nothing here takes the
 * mutex, so callers must hold it themselves.
 */
#include "transcripts.hpp"

#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "records/records.hpp"
#include "storage.hpp"
#include "vault.hpp"

namespace transcripts {

std::mutex TRANSCRIPTS_LOCK;

namespace {

// Upper-case digits are refused, so one id has one spelling. No dot or slash can pass either,
// which keeps an id from steering the path out of the transcripts folder.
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

}  // namespace

std::expected<std::filesystem::path, std::string> transcript_path(const std::filesystem::path& data_dir,
                                                                  std::string_view id) {
  if (!is_canonical_uuid(id)) return std::unexpected(std::string("Invalid transcript id"));
  return data_dir / "transcripts" / (std::string(id) + ".json");
}

std::expected<Transcript, std::string> read_transcript(const std::filesystem::path& record_path) {
  auto text = vault::read_text(record_path);
  if (!text) return std::unexpected(text.error());
  auto t = records::read_text<Transcript>(*text);
  if (!t) return std::unexpected(fmtx::format("parse {}: {}", record_path, t.error()));
  return t;
}

std::expected<void, std::string> save_transcript(const std::filesystem::path& data_dir, const Transcript& t) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir / "transcripts", ec);
  if (ec) return std::unexpected(fmtx::format("create transcripts dir: {}", ec.message()));
  std::string json = records::write(t);
  auto path = transcript_path(data_dir, t.id);
  if (!path) return std::unexpected(path.error());
  return vault::write_file(*path, std::string_view(json));
}

std::expected<void, std::string> delete_transcript_files(const std::filesystem::path& data_dir, std::string_view id) {
  auto path = transcript_path(data_dir, id);
  if (!path) return std::unexpected(path.error());

  // Must be read before the record is removed, since the record is what names the audio. If it
  // can't be read, the record is still deleted and the audio stays.
  std::optional<std::string> audio_path;
  if (auto t = read_transcript(*path)) audio_path = t->audio_path;

  std::error_code ec;
  if (std::filesystem::exists(*path, ec)) {
    // A false result without an error means the file was already gone, which counts as deleted.
    if (!std::filesystem::remove(*path, ec) && ec) {
      return std::unexpected(fmtx::format("delete {}: {}", *path, ec.message()));
    }
  }

  if (audio_path) {
    std::filesystem::path audio(*audio_path);
    // Only a file directly inside uploaded_audio is removed; a record pointing elsewhere leaves
    // that file alone. A failure is just logged, because the record itself is already gone.
    if (audio.parent_path() == data_dir / "uploaded_audio" && std::filesystem::exists(audio, ec)) {
      if (!std::filesystem::remove(audio, ec) && ec) {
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

  if (auto it = value.find("from_dictation"); it != value.end() && it->is_boolean() && it->get<bool>()) {
    std::string id;
    // A missing or non-string id stays empty, and deletion then answers "Invalid transcript id".
    if (auto idv = value.find("id"); idv != value.end() && idv->is_string()) id = idv->get<std::string>();
    return delete_transcript_files(data_dir, id);
  }

  if (auto sp = value.find("speakers"); sp != value.end() && sp->is_array() && !sp->empty()) {
    auto t = records::read_value<Transcript>(value);
    if (!t) return {};
    return save_transcript(data_dir, *t);
  }
  return {};
}

}  // namespace transcripts
